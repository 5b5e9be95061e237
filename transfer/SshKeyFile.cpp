#include "transfer/SshKeyFile.h"

#include "transfer/IdentityText.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace transfer {

namespace {

// Far more than any key file holds; a larger file is no key of ours to read whole.
constexpr std::streamsize kMaxKeyFile = 64 * 1024;

std::uint32_t ReadUint32(std::string_view bytes)
{
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The cipher named in an "openssh-key-v1" file, "" when the text is not one.
std::string OpenSshCipher(std::string_view text)
{
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::size_t start = text.find(begin);
    const std::size_t end = text.find("-----END", start);
    if (start == std::string_view::npos || end == std::string_view::npos) {
        return {};
    }
    std::string body;
    for (const char c : text.substr(start + begin.size(), end - start - begin.size())) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            body += c;
        }
    }
    const std::string bytes = FromBase64(body);
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!std::string_view(bytes).starts_with(magic) || bytes.size() < magic.size() + 4) {
        return {};
    }
    const std::uint32_t length = ReadUint32(std::string_view(bytes).substr(magic.size()));
    return bytes.substr(magic.size() + 4, length);
}

} // namespace

bool SshKeyNeedsPassphrase(std::string_view text)
{
    const std::string cipher = OpenSshCipher(text);
    if (!cipher.empty()) {
        return cipher != "none";
    }
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
           text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

std::vector<SshKeyFile> FindSshKeyFiles(const std::string& home)
{
    std::vector<SshKeyFile> found;
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        SshKeyFile key;
        key.name = std::string("~/.ssh/") + name;
        key.privateKey = home + "/.ssh/" + name;
        std::error_code error;
        if (!std::filesystem::is_regular_file(key.privateKey, error)) {
            continue;
        }
        std::ifstream file(key.privateKey, std::ios::binary);
        std::string text(kMaxKeyFile, '\0');
        file.read(text.data(), kMaxKeyFile);
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (!file.is_open() || file.bad()) {
            key.use = SshKeyFile::Use::Unreadable;
        } else if (SshKeyNeedsPassphrase(text)) {
            key.use = SshKeyFile::Use::NeedsPassphrase;
        }
        found.push_back(std::move(key));
    }
    return found;
}

} // namespace transfer
