#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "QuillmereTransfer/Basics/Bytes.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace quillmere {

/// A failure of the cryptography layer: a key of the wrong length, a refused key agreement or
/// an error inside OpenSSL.
class CryptoError : public std::exception {
public:
    explicit CryptoError(std::string message);
    const std::string& message() const { return message_; }
    /// The user text: "暗号の処理に失敗しました: " followed by the message.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string message_;
    std::string description_;
};

/// Thin wrappers of OpenSSL 3 (EVP) for the primitives of the transfer protocol. Every function
/// is safe to call from any thread; every failure of OpenSSL becomes a `CryptoError`.
namespace crypto {

using Digest = std::array<std::uint8_t, 32>;

/// Fills the buffer from the system's cryptographically secure random source.
void randomFill(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

/// SHA-256 of the bytes.
Digest sha256(ByteView data);

/// SHA-256 fed piece by piece.
class SHA256 {
public:
    SHA256();
    SHA256(SHA256&&) noexcept;
    SHA256& operator=(SHA256&&) noexcept;
    ~SHA256();
    void update(ByteView data);
    /// The digest of everything fed; the object may not be fed again afterwards.
    Digest finish();

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const noexcept;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

/// Lower-case hexadecimal digits of the bytes, two per byte.
std::string hex(ByteView bytes);

/// Whether the two byte strings are equal, in time that depends only on their lengths: for
/// comparing authentication codes.
bool constantTimeEqual(ByteView a, ByteView b);

/// HMAC-SHA256 (RFC 2104); any key length, the empty key included.
Digest hmacSHA256(ByteView key, ByteView data);

/// HKDF-SHA256 (RFC 5869). `hkdfExtract` with an empty salt uses 32 zero bytes, as the RFC says.
Digest hkdfExtract(ByteView salt, ByteView ikm);
/// At most 255 × 32 bytes; more is a `CryptoError`.
Bytes hkdfExpand(ByteView prk, ByteView info, std::size_t length);
Bytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

/// An X25519 public key: its 32 raw bytes (RFC 7748).
class X25519PublicKey {
public:
    /// Refuses any length other than 32 with a `CryptoError`.
    static X25519PublicKey fromRaw(ByteView raw);
    const std::array<std::uint8_t, 32>& raw() const { return raw_; }
    bool operator==(const X25519PublicKey&) const = default;

private:
    explicit X25519PublicKey(const std::array<std::uint8_t, 32>& raw) : raw_(raw) {}
    std::array<std::uint8_t, 32> raw_{};
};

/// An X25519 private key: its 32 raw bytes, the OpenSSL key made from them once and its public
/// key. Deriving the public key costs a scalar multiplication, so it is done when the key is
/// made and never again; copies share the OpenSSL key, which is only read, and the secrets
/// that `staticSharedSecret` keeps.
class X25519PrivateKey {
public:
    /// How many peers' secrets `staticSharedSecret` keeps for one key.
    static constexpr std::size_t keptSecrets = 16;

    /// A fresh key from the secure random source.
    static X25519PrivateKey generate();
    /// Refuses any length other than 32 with a `CryptoError`.
    static X25519PrivateKey fromRaw(ByteView raw);
    const std::array<std::uint8_t, 32>& raw() const { return raw_; }
    const X25519PublicKey& publicKey() const { return publicKey_; }
    /// The X25519 shared secret with the peer's public key; a `CryptoError` when the result is
    /// all zero (a peer key of low order), so that no contributory secret is ever used.
    std::array<std::uint8_t, 32> sharedSecret(const X25519PublicKey& peer) const;
    /// `sharedSecret` with the lasting key of a peer, for agreements that two lasting keys repeat
    /// (the authenticated envelopes between two identities): the secret depends only on this key
    /// and the peer's, so it is computed once and kept with this key for the last
    /// `keptSecrets` peers. A kept secret is wiped when a newer peer pushes it out and when
    /// the last copy of this key goes; it never leaves the process. A refused agreement is never
    /// kept.
    std::array<std::uint8_t, 32> staticSharedSecret(const X25519PublicKey& peer) const;
    bool operator==(const X25519PrivateKey& other) const { return raw_ == other.raw_; }

private:
    struct State;
    X25519PrivateKey(const std::array<std::uint8_t, 32>& raw, std::shared_ptr<State> state,
                     const X25519PublicKey& publicKey)
        : raw_(raw), state_(std::move(state)), publicKey_(publicKey) {}
    std::array<std::uint8_t, 32> raw_{};
    std::shared_ptr<State> state_;
    X25519PublicKey publicKey_;
};

/// The number of X25519 scalar multiplications this thread has done so far (making a key
/// pair, or one key agreement, counts one; a secret `staticSharedSecret` had kept counts none): the
/// fixed cost of every envelope, watched by tests.
std::uint64_t x25519Operations();

/// ChaCha20-Poly1305 (RFC 8439) for one message, fed piece by piece so that a large payload is
/// encrypted or decrypted in one pass without extra copies. The additional data goes in first;
/// `update` writes exactly as many bytes as it reads.
class ChaCha20Poly1305 {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    using Key = std::array<std::uint8_t, keySize>;
    using Nonce = std::array<std::uint8_t, nonceSize>;
    using Tag = std::array<std::uint8_t, tagSize>;
    enum class Direction { seal, open };

    ChaCha20Poly1305(Direction direction, const Key& key, const Nonce& nonce, ByteView aad);
    ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
    ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
    ~ChaCha20Poly1305();

    /// Encrypts or decrypts `in` into `out`, which has room for `in.size()` bytes.
    void update(ByteView in, std::uint8_t* out);
    /// Sealing: the authentication tag of everything fed.
    Tag finishSeal();
    /// Opening: whether the tag authenticates everything fed. Bytes written by `update` must
    /// not be used when this is false.
    bool finishOpen(const Tag& tag);

    /// One-shot forms: the ciphertext followed by its tag, and the plaintext or absent when the
    /// ciphertext does not authenticate.
    static Bytes seal(const Key& key, const Nonce& nonce, ByteView aad, ByteView plaintext);
    static std::optional<Bytes> open(const Key& key, const Nonce& nonce, ByteView aad,
                                     ByteView ciphertextAndTag);

private:
    struct Free {
        void operator()(EVP_CIPHER_CTX* c) const noexcept;
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
    Direction direction_;
};

}  // namespace crypto
}  // namespace quillmere
