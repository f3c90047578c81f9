/*
 * Makes, stores and applies Ed25519 keys through OpenSSL, and turns public keys into text and
 * back. Both a fresh seed and one read from disk pass through fromSecret, which derives the public
 * half from the seed so that the two halves match. No OpenSSL object outlives a call: signing and
 * verifying rebuild theirs from the raw bytes. Trouble while making a key or signing throws,
 * whereas verification answers false.
 */
#include "QuillmereDirect/NodeKey.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"

namespace quillmere {

namespace {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct MDFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MDContext = std::unique_ptr<EVP_MD_CTX, MDFree>;

[[noreturn]] void cryptoFailure(const char* what) {
    throw std::runtime_error(std::string("Ed25519: ") + what);
}

// Closes the descriptor on each way out of the reading block, the throw and the early return
// included.
struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

NodeKey NodeKey::generate() {
    std::array<std::uint8_t, 32> secret{};
    // Without this check a failed call could leave the seed at its initial zeros, and the key
    // would be predictable.
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        cryptoFailure("no random bytes");
    return fromSecret(secret);
}

NodeKey NodeKey::fromSecret(const std::array<std::uint8_t, 32>& secret) {
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
    if (!key)
        cryptoFailure("unusable secret key");
    NodeKey out;
    out.secret_ = secret;
    // Goes in as the room available and comes back as the bytes written, hence the second
    // comparison after the call.
    std::size_t length = out.public_.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.public_.data(), &length) != 1 ||
        length != out.public_.size())
        cryptoFailure("no public key");
    return out;
}

std::string NodeKey::nodeCode() const { return quillmere::nodeCode(public_); }

NodeSignature NodeKey::sign(std::span<const std::uint8_t> message) const {
    PKey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_.data(), secret_.size()));
    MDContext ctx(EVP_MD_CTX_new());
    NodeSignature signature{};
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestSign, not through piecewise updates.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        cryptoFailure("cannot sign");
    return signature;
}

std::string nodeCode(const NodePublicKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const auto byte : key) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

NodePublicKey parseNodeCode(std::string_view text) {
    if (text.size() != 64)
        throw std::invalid_argument("64 桁の 16 進数ではありません（" +
                                    std::to_string(text.size()) + " 文字）");
    NodePublicKey key{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        if (value < 0)
            throw std::invalid_argument(std::string("16 進数の小文字でない文字があります: ") + c);
        // Two digits fill one byte, high half first: for "a7", i = 0 leaves 0x0a in key[0] and i =
        // 1 makes it 0x0a << 4 | 7 = 0xa7.
        key[i / 2] = static_cast<std::uint8_t>(key[i / 2] << 4 | value);
    }
    return key;
}

bool verifyNodeSignature(const NodePublicKey& key, std::span<const std::uint8_t> message,
                         const NodeSignature& signature) {
    PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MDContext ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // A mismatch gives 0 and other errors may give a negative number, which would convert to true;
    // only 1 means a valid signature.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

NodeKey loadNodeKey(const std::filesystem::path& folder) {
    privateFiles::createDirectories(folder);
    const auto path = folder / std::string(nodeKeyFile);
    // With O_NOFOLLOW a symbolic link in the file's place makes open fail with ELOOP, which is
    // thrown below and does not lead to a new key.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        FdClose closer{fd};
        // One byte more than a key, to tell a longer file from a key.
        std::array<std::uint8_t, 33> buffer{};
        std::size_t filled = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot read " + path.string());
            filled += static_cast<std::size_t>(n);
            // A read may return fewer bytes than asked, so the loop runs to the end of the file or
            // a full buffer. A 32-byte file ends with filled = 32 after a read of 0; a 40-byte
            // file stops at 33 and is not taken as a key.
            if (n == 0 || filled == buffer.size())
                break;
        }
        if (filled == 32) {
            std::array<std::uint8_t, 32> secret{};
            std::copy_n(buffer.begin(), 32, secret.begin());
            return NodeKey::fromSecret(secret);
        }
    } else if (errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    const NodeKey key = NodeKey::generate();
    // The key is stored before it is returned, so a failed write throws and the caller never runs
    // under an identity that the next start could not find.
    writeFileAtomically(
        path,
        std::string_view(reinterpret_cast<const char*>(key.secret().data()), key.secret().size()),
        0600);
    return key;
}

}  // namespace quillmere
