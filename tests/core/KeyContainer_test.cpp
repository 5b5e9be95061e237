// The key containers met through the cipher: where the pair is made and with which modes, when it
// is made and never replaced, and how the pair kept in memory follows its file.
#include "jobs/PasswordCipher.h"
#include "tests/support/PasswordCipherFixture.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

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

} // namespace
