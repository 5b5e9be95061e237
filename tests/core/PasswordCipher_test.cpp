#include "jobs/PasswordCipher.h"
#include "tests/support/TempHome.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned Mode(const std::string& path)
{
    struct stat st
    {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::optional<std::string> EncodeText(PasswordCipher& cipher, const char* password)
{
    const char* text = cipher.Encode(password);
    return text ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<std::string> DecodeText(PasswordCipher& cipher, const std::string& text)
{
    const char* password = cipher.Decode(text.c_str());
    return password ? std::optional<std::string>(password) : std::nullopt;
}

class PasswordCipherTest : public ::testing::Test
{
protected:
    void TearDown() override { RemoveTree(root_); }

    std::string MachinePair() const { return root_ + "/keys/machine/default/exchange.pem"; }

    std::string root_ = MakeTempDir("ferrovane-keys");
    PasswordCipher cipher_{true, root_};
};

struct RoundTripCase
{
    const char* name;
    std::string password;
};

class PasswordCipherRoundTrip : public PasswordCipherTest,
                                public ::testing::WithParamInterface<RoundTripCase>
{};

// The text is 2 x (4 + 84 + E) uppercase digits with E = P + 16, P the password and its zero.
TEST_P(PasswordCipherRoundTrip, DecodesToThePasswordWithTheStatedLength)
{
    const std::string& password = GetParam().password;
    const std::optional<std::string> text = EncodeText(cipher_, password.c_str());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 2 * (4 + 84 + password.size() + 1 + 16));
    EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text->substr(0, 32), "54000000010200001066000005AA0000");

    PasswordCipher reader(true, root_);
    EXPECT_EQ(DecodeText(reader, *text), password);
}

INSTANTIATE_TEST_SUITE_P(Passwords, PasswordCipherRoundTrip,
                         ::testing::Values(RoundTripCase{"Empty", ""},
                                           RoundTripCase{"SixCharacters", "abc123"},
                                           RoundTripCase{"SevenCharacters", "abc1234"},
                                           RoundTripCase{"Utf8", "p\xC3\xA4ss w\xC3\xB6rd"},
                                           RoundTripCase{"Long", std::string(500, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasswordCipherTest, TwoEncodingsOfOnePasswordDifferAndBothDecode)
{
    const std::optional<std::string> first = EncodeText(cipher_, "hunter2");
    const std::optional<std::string> second = EncodeText(cipher_, "hunter2");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(DecodeText(cipher_, *first), "hunter2");
    EXPECT_EQ(DecodeText(cipher_, *second), "hunter2");
}

TEST_F(PasswordCipherTest, OddLengthAndLowerCaseTextsDecodeLikeTheirCleanForm)
{
    const std::string text = *EncodeText(cipher_, "secret");
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(DecodeText(cipher_, text + "F"), "secret");
    EXPECT_EQ(DecodeText(cipher_, text + "z"), "secret");
    EXPECT_EQ(DecodeText(cipher_, lower), "secret");
}

// Whatever single record byte changes, the tag, the unwrap or the layout check must refuse it;
// so must a cut or a lengthened record and a character that is no hexadecimal digit.
TEST_F(PasswordCipherTest, EveryChangeOfATextFailsToDecode)
{
    const std::string text = *EncodeText(cipher_, "");
    static const char kDigits[] = "0123456789ABCDEF";
    int accepted = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (const char digit : std::string(kDigits)) {
            if (digit == text[i]) {
                continue;
            }
            std::string changed = text;
            changed[i] = digit;
            accepted += cipher_.Decode(changed.c_str()) != nullptr;
        }
        std::string bad = text;
        bad[i] = 'G';
        accepted += cipher_.Decode(bad.c_str()) != nullptr;
    }
    for (std::size_t cut = 0; cut < text.size(); cut += 2) {
        accepted += cipher_.Decode(text.substr(0, cut).c_str()) != nullptr;
    }
    accepted += cipher_.Decode((text + "00").c_str()) != nullptr;
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(DecodeText(cipher_, text), "");
}

TEST_F(PasswordCipherTest, TextFromAnotherKeyPairFails)
{
    const std::string otherRoot = MakeTempDir("ferrovane-keys-other");
    PasswordCipher other(true, otherRoot);
    const std::optional<std::string> foreign = EncodeText(other, "secret");
    RemoveTree(otherRoot);
    ASSERT_TRUE(foreign);
    ASSERT_TRUE(EncodeText(cipher_, "mine")); // this root now has a pair of its own
    EXPECT_EQ(cipher_.Decode(foreign->c_str()), nullptr);
}

TEST_F(PasswordCipherTest, FirstEncodeCreatesBothContainersAndTheMachinePairPrivately)
{
    ASSERT_TRUE(EncodeText(cipher_, "x"));
    for (const char* folder :
         {"/keys", "/keys/user", "/keys/user/default", "/keys/machine", "/keys/machine/default"}) {
        EXPECT_EQ(Mode(root_ + folder), 0700u) << folder;
    }
    EXPECT_EQ(Mode(MachinePair()), 0600u);
    EXPECT_FALSE(fs::exists(root_ + "/keys/user/default/exchange.pem"));
    EXPECT_EQ(ReadFile(MachinePair()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    // Nothing but the key is left behind by its atomic write.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/keys/machine/default"),
                            fs::directory_iterator()),
              1);
}

TEST_F(PasswordCipherTest, WithoutTheMachineKeySetThePairLivesInTheUserSet)
{
    PasswordCipher user(false, root_);
    const std::optional<std::string> text = EncodeText(user, "x");
    ASSERT_TRUE(text);
    EXPECT_TRUE(fs::exists(root_ + "/keys/user/default/exchange.pem"));
    EXPECT_FALSE(fs::exists(root_ + "/keys/machine"));
    EXPECT_EQ(cipher_.Decode(text->c_str()), nullptr); // the machine set has another pair
}

TEST_F(PasswordCipherTest, UnusableMachineContainerFallsBackToTheUserSet)
{
    fs::create_directories(root_ + "/keys/machine");
    std::ofstream(root_ + "/keys/machine/default") << "not a folder";
    const std::optional<std::string> text = EncodeText(cipher_, "x");
    ASSERT_TRUE(text);
    EXPECT_TRUE(fs::exists(root_ + "/keys/user/default/exchange.pem"));
    EXPECT_EQ(DecodeText(cipher_, *text), "x");
}

TEST_F(PasswordCipherTest, ContainerThatCannotBeCreatedFailsEveryOperation)
{
    std::ofstream(root_ + "/file") << "x";
    PasswordCipher blocked(true, root_ + "/file/below");
    EXPECT_EQ(blocked.Encode("x"), nullptr);
    PasswordCipher noRoot(true, std::string());
    EXPECT_EQ(noRoot.Encode(nullptr), nullptr);
}

// Decoding never makes a pair: a text made before the pair existed cannot be read by a new one.
TEST_F(PasswordCipherTest, DecodeOnAFreshStoreFailsWithoutMakingAPair)
{
    PasswordCipher other(true, MakeTempDir("ferrovane-keys-other"));
    const std::string foreign = *EncodeText(other, "secret");
    RemoveTree(other.KeyStoreRoot());
    for (const std::string& text : {foreign, std::string(), std::string(" "), std::string("00")}) {
        EXPECT_EQ(cipher_.Decode(text.c_str()), nullptr) << text;
    }
    EXPECT_EQ(cipher_.Decode(nullptr), nullptr);
    EXPECT_TRUE(fs::is_directory(root_ + "/keys/machine/default"));
    EXPECT_FALSE(fs::exists(MachinePair()));
}

// Every stored password hangs on the pair: one that cannot be read is reported, never replaced.
TEST_F(PasswordCipherTest, UnreadablePairIsNeverReplaced)
{
    fs::create_directories(root_ + "/keys/machine/default");
    std::ofstream(MachinePair()) << "-----BEGIN PRIVATE KEY-----\ngarbage\n";
    const std::string before = ReadFile(MachinePair());
    EXPECT_EQ(cipher_.Encode("x"), nullptr);
    EXPECT_EQ(ReadFile(MachinePair()), before);
}

TEST_F(PasswordCipherTest, FailuresLeaveNoOpenSslErrorsBehind)
{
    ERR_clear_error();
    const std::string text = *EncodeText(cipher_, "x");
    std::string damaged = text;
    damaged[text.size() - 1] = damaged[text.size() - 1] == '0' ? '1' : '0';
    EXPECT_EQ(cipher_.Decode(damaged.c_str()), nullptr);
    damaged = text;
    damaged[100] = damaged[100] == '0' ? '1' : '0'; // inside the wrapped key
    EXPECT_EQ(cipher_.Decode(damaged.c_str()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(PasswordCipherLocation, DefaultRootIsTheApplicationDataFolder)
{
    TempHome home;
    EXPECT_EQ(PasswordCipher::DefaultKeyStoreRoot(), home.dataHome() + "/Ombrix/ferrovane");
    PasswordCipher cipher(true);
    ASSERT_NE(cipher.Encode("x"), nullptr);
    EXPECT_TRUE(
        fs::exists(home.dataHome() + "/Ombrix/ferrovane/keys/machine/default/exchange.pem"));
}

// The pair is kept in memory between operations; these change its file while the process runs,
// in the ways a kept pair could be mistaken for the file: another pair of the same size written
// within the same timestamp, the file removed, emptied or damaged.
class PasswordCipherKeyFileChange : public PasswordCipherTest
{
protected:
    static struct stat Stat(const std::string& path)
    {
        struct stat st
        {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }

    // Gives the file at `path` the times of `st`, down to the nanosecond.
    static void SetTimes(const std::string& path, const struct stat& st)
    {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    static void Overwrite(const std::string& path, const std::string& bytes)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // The same size and modification time as before: only the inode or the change time tells.
    static void ExpectLooksTheSame(const struct stat& before, const std::string& path)
    {
        const struct stat after = Stat(path);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }

    // Makes the pair kept in memory, and a text of it.
    std::string UseThePair()
    {
        const std::optional<std::string> text = EncodeText(cipher_, "old pair");
        EXPECT_TRUE(text);
        EXPECT_EQ(DecodeText(cipher_, text.value_or("")), "old pair");
        return text.value_or("");
    }

    std::string otherRoot_ = MakeTempDir("ferrovane-keys-other");
    PasswordCipher other_{true, otherRoot_};

    void TearDown() override
    {
        RemoveTree(otherRoot_);
        PasswordCipherTest::TearDown();
    }
};

enum class Replacement
{
    RenamedOver,     // a new inode
    RewrittenInPlace // the same inode; only the change time differs
};

class PasswordCipherReplacedPair : public PasswordCipherKeyFileChange,
                                   public ::testing::WithParamInterface<Replacement>
{};

TEST_P(PasswordCipherReplacedPair, NewPairServesAtOnceAndOldTextsNoLongerDecode)
{
    const std::string old = UseThePair();
    const std::string theirs = *EncodeText(other_, "other pair");
    const std::string otherPem = ReadFile(otherRoot_ + "/keys/machine/default/exchange.pem");
    ASSERT_EQ(otherPem.size(), ReadFile(MachinePair()).size());
    const struct stat before = Stat(MachinePair());
    if (GetParam() == Replacement::RenamedOver) {
        const std::string temp = MachinePair() + ".new";
        std::ofstream(temp, std::ios::binary) << otherPem;
        SetTimes(temp, before);
        ASSERT_EQ(rename(temp.c_str(), MachinePair().c_str()), 0);
    } else {
        Overwrite(MachinePair(), otherPem);
        SetTimes(MachinePair(), before);
    }
    ExpectLooksTheSame(before, MachinePair());

    EXPECT_EQ(cipher_.Decode(old.c_str()), nullptr);
    EXPECT_EQ(cipher_.LastError(),
              "the stored text does not fit the key file (made with another key, or damaged)");
    EXPECT_EQ(DecodeText(cipher_, theirs), "other pair");
    const std::optional<std::string> fresh = EncodeText(cipher_, "new text");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(DecodeText(other_, *fresh), "new text");
    EXPECT_EQ(ReadFile(MachinePair()), otherPem);
}

INSTANTIATE_TEST_SUITE_P(Ways, PasswordCipherReplacedPair,
                         ::testing::Values(Replacement::RenamedOver, Replacement::RewrittenInPlace),
                         [](const auto& info) {
                             return std::string(info.param == Replacement::RenamedOver
                                                    ? "RenamedOver"
                                                    : "RewrittenInPlace");
                         });

TEST_F(PasswordCipherKeyFileChange, RemovedPairIsMissingForDecodeAndMadeAnewByEncode)
{
    const std::string old = UseThePair();
    const std::string oldPem = ReadFile(MachinePair());
    ASSERT_EQ(unlink(MachinePair().c_str()), 0);

    EXPECT_EQ(cipher_.Decode(old.c_str()), nullptr);
    EXPECT_EQ(cipher_.LastError(), "the key file is missing");
    EXPECT_FALSE(fs::exists(MachinePair())) << "decoding never makes a pair";

    const std::optional<std::string> fresh = EncodeText(cipher_, "new pair");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fs::exists(MachinePair()));
    EXPECT_NE(ReadFile(MachinePair()), oldPem);
    EXPECT_EQ(DecodeText(cipher_, *fresh), "new pair");
    EXPECT_EQ(cipher_.Decode(old.c_str()), nullptr);
}

struct DamageCase
{
    const char* name;
    bool keepSize; // the same size and times as the good file, or emptied
    const char* error;
};

class PasswordCipherDamagedPair : public PasswordCipherKeyFileChange,
                                  public ::testing::WithParamInterface<DamageCase>
{};

// A damaged pair fails both ways with the reason, is never replaced, and serves again once the
// good file is back.
TEST_P(PasswordCipherDamagedPair, FailsLeavesTheFileAndRecoversWithTheGoodFile)
{
    const std::string old = UseThePair();
    const std::string good = ReadFile(MachinePair());
    const struct stat before = Stat(MachinePair());
    std::string damaged;
    if (GetParam().keepSize) {
        // The PEM lines kept, the key inside them no longer base64.
        damaged = good;
        const std::size_t body = damaged.find('\n') + 1;
        std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(body),
                  damaged.begin() + static_cast<std::ptrdiff_t>(damaged.find('\n', body)), '!');
    }
    Overwrite(MachinePair(), damaged);
    if (GetParam().keepSize) {
        SetTimes(MachinePair(), before);
        ExpectLooksTheSame(before, MachinePair());
    }

    EXPECT_EQ(cipher_.Decode(old.c_str()), nullptr);
    EXPECT_EQ(cipher_.LastError(), GetParam().error);
    EXPECT_EQ(cipher_.Encode("x"), nullptr);
    EXPECT_EQ(cipher_.LastError(), GetParam().error);
    PasswordCipher another(true, root_);
    EXPECT_EQ(another.Decode(old.c_str()), nullptr);
    EXPECT_EQ(ReadFile(MachinePair()), damaged);

    Overwrite(MachinePair(), good);
    EXPECT_EQ(DecodeText(cipher_, old), "old pair");
}

INSTANTIATE_TEST_SUITE_P(
    Damage, PasswordCipherDamagedPair,
    ::testing::Values(DamageCase{"Emptied", false, "the key file is empty"},
                      DamageCase{"SameSizeAndTimes", true,
                                 "the key file does not hold a usable key (damaged or replaced)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kept pair is shared by every object; objects on several threads at once each get their own
// results, and every text decodes everywhere.
TEST_F(PasswordCipherTest, ObjectsOnSeveralThreadsShareThePair)
{
    ASSERT_TRUE(EncodeText(cipher_, "make the pair"));
    constexpr int kThreads = 4;
    constexpr int kTexts = 25;
    std::vector<std::vector<std::string>> texts(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PasswordCipher cipher(true, root_);
            for (int n = 0; n < kTexts; ++n) {
                const std::string password = std::to_string(t) + "/" + std::to_string(n);
                const char* text = cipher.Encode(password.c_str());
                if (text == nullptr) {
                    ++failures[t];
                    continue;
                }
                texts[t].push_back(text);
                const char* back = cipher.Decode(texts[t].back().c_str());
                failures[t] += back == nullptr || password != back;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        ASSERT_EQ(texts[t].size(), static_cast<std::size_t>(kTexts));
        EXPECT_EQ(DecodeText(cipher_, texts[t].back()),
                  std::to_string(t) + "/" + std::to_string(kTexts - 1));
    }
}

struct HexCase
{
    const char* text;
    bool ok;
    std::vector<std::uint8_t> bytes;
};

class PasswordCipherFromHex : public ::testing::TestWithParam<HexCase>
{};

TEST_P(PasswordCipherFromHex, ReadsPairsOfDigits)
{
    std::vector<std::uint8_t> bytes{0xEE};
    const std::string text = GetParam().text;
    EXPECT_EQ(PasswordCipher::FromHex(text.data(), text.size(), bytes), GetParam().ok);
    EXPECT_EQ(bytes, GetParam().bytes);
    if (GetParam().ok) {
        std::string back;
        ASSERT_TRUE(PasswordCipher::ToHex(bytes.data(), bytes.size(), back));
        std::string upper = text.substr(0, text.size() / 2 * 2);
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(back, upper);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, PasswordCipherFromHex,
                         ::testing::Values(HexCase{"", true, {}}, HexCase{"0", true, {}},
                                           HexCase{"00FF7a", true, {0x00, 0xFF, 0x7A}},
                                           HexCase{"abCDef1", true, {0xAB, 0xCD, 0xEF}},
                                           HexCase{"0G", false, {}}, HexCase{"G0", false, {}},
                                           HexCase{" 1", false, {}}, HexCase{"-1", false, {}},
                                           HexCase{"+1", false, {}}, HexCase{"0x10", false, {}},
                                           HexCase{"00\xC3\xA4", false, {}}));

// Records made by an independent implementation of the same scheme, in Python with the
// cryptography package, and the other way round.
class PasswordCipherReference : public PasswordCipherTest,
                                public ::testing::WithParamInterface<const char*>
{
protected:
    // Runs the reference script; the exit status and what it printed.
    static std::pair<int, QByteArray> RunReference(const QStringList& arguments)
    {
        const char* python = std::getenv("FERROVANE_TEST_PYTHON");
        QProcess process;
        process.start(
            QString::fromUtf8(python ? python : "/usr/bin/python3"),
            QStringList{QStringLiteral(FERROVANE_TEST_SUPPORT_DIR "/cipher_reference.py")} +
                arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            return {-1, process.readAllStandardError()};
        }
        return {process.exitCode(), process.readAllStandardOutput().trimmed()};
    }
};

TEST_P(PasswordCipherReference, ReferenceRecordDecodes)
{
    ASSERT_NE(cipher_.Encode("make the pair"), nullptr);
    const auto [status, text] =
        RunReference({QStringLiteral("encode"), QString::fromStdString(MachinePair()),
                      QString::fromUtf8(GetParam())});
    ASSERT_EQ(status, 0) << text.toStdString();
    EXPECT_EQ(DecodeText(cipher_, text.toStdString()), GetParam());
}

TEST_P(PasswordCipherReference, ProgramTextDecodesInTheReference)
{
    const std::optional<std::string> text = EncodeText(cipher_, GetParam());
    ASSERT_TRUE(text);
    const auto [status, password] =
        RunReference({QStringLiteral("decode"), QString::fromStdString(MachinePair()),
                      QString::fromStdString(*text)});
    ASSERT_EQ(status, 0) << password.toStdString();
    EXPECT_EQ(password.toStdString(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Passwords, PasswordCipherReference,
                         ::testing::Values("", "abc123", "p\xC3\xA4ss w\xC3\xB6rd"));

} // namespace
