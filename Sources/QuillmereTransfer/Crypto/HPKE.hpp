#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"

/// Hybrid public key encryption (RFC 9180) for the one cipher suite the envelopes use:
/// DHKEM(X25519, HKDF-SHA256) (KEM 0x0020), HKDF-SHA256 (KDF 0x0001), ChaCha20-Poly1305
/// (AEAD 0x0003), in the base and the authenticated modes. A small layer on OpenSSL 3.0,
/// which has no HPKE of its own; it reproduces the RFC's published test vectors byte for byte.
namespace quillmere::hpke {

inline constexpr std::uint16_t kemID = 0x0020;
inline constexpr std::uint16_t kdfID = 0x0001;
inline constexpr std::uint16_t aeadID = 0x0003;
inline constexpr std::size_t encapsulatedKeySize = 32;

enum class Mode : std::uint8_t { base = 0x00, psk = 0x01, auth = 0x02, authPSK = 0x03 };

/// The key pair that DeriveKeyPair makes from input keying material (RFC 9180 section 7.1.3).
crypto::X25519PrivateKey deriveKeyPair(ByteView ikm);

/// What the key schedule of one setup yields: the AEAD key and base nonce, the exporter secret
/// and the running sequence number of the messages. Seal on the sender's context, open on the
/// recipient's; each message uses the next nonce.
class Context {
public:
    Context(const crypto::ChaCha20Poly1305::Key& key, const crypto::ChaCha20Poly1305::Nonce& nonce,
            const std::array<std::uint8_t, 32>& exporterSecret)
        : key_(key), baseNonce_(nonce), exporterSecret_(exporterSecret) {}

    /// Seals one message: the ciphertext followed by its 16-byte tag.
    Bytes seal(ByteView aad, ByteView plaintext);
    /// Opens one message; absent when it does not authenticate (the sequence then stays).
    std::optional<Bytes> open(ByteView aad, ByteView ciphertext);

    /// The AEAD of the next message, for feeding a large message piece by piece; the sequence
    /// number advances at once.
    crypto::ChaCha20Poly1305 beginSeal(ByteView aad);
    crypto::ChaCha20Poly1305 beginOpen(ByteView aad);

    /// The secret export interface (RFC 9180 section 5.3).
    Bytes exportSecret(ByteView exporterContext, std::size_t length) const;

    const crypto::ChaCha20Poly1305::Key& key() const { return key_; }
    const crypto::ChaCha20Poly1305::Nonce& baseNonce() const { return baseNonce_; }
    const std::array<std::uint8_t, 32>& exporterSecret() const { return exporterSecret_; }
    std::uint64_t sequence() const { return sequence_; }
    /// The nonce of the next message.
    crypto::ChaCha20Poly1305::Nonce nonce() const;

private:
    void advance();
    crypto::ChaCha20Poly1305::Key key_;
    crypto::ChaCha20Poly1305::Nonce baseNonce_;
    std::array<std::uint8_t, 32> exporterSecret_;
    std::uint64_t sequence_ = 0;
};

/// A sender's setup: the encapsulated key to send along and the context to seal with.
struct Sender {
    std::array<std::uint8_t, encapsulatedKeySize> enc;
    std::array<std::uint8_t, 32> sharedSecret;
    Context context;
};

/// SetupBaseS and SetupBaseR. `ephemeral` fixes the sender's ephemeral key; it exists for the
/// published test vectors, and real senders leave it out so that a fresh key is drawn.
Sender setupBaseS(const crypto::X25519PublicKey& recipient, ByteView info,
                  const std::optional<crypto::X25519PrivateKey>& ephemeral = std::nullopt);
Context setupBaseR(ByteView enc, const crypto::X25519PrivateKey& recipient, ByteView info);

/// SetupAuthS and SetupAuthR: the sender's static key enters the key schedule as well, so a
/// context opens only with the recipient's private key and the expected sender's public key.
/// An encapsulated key of the wrong length or a refused key agreement is a `CryptoError`. The
/// agreement of the two lasting keys is the same for every setup between them, so it comes
/// from `X25519PrivateKey::staticSharedSecret`: only the ephemeral key costs multiplications
/// after the first setup.
Sender setupAuthS(const crypto::X25519PublicKey& recipient, ByteView info,
                  const crypto::X25519PrivateKey& sender,
                  const std::optional<crypto::X25519PrivateKey>& ephemeral = std::nullopt);
Context setupAuthR(ByteView enc, const crypto::X25519PrivateKey& recipient, ByteView info,
                   const crypto::X25519PublicKey& sender);

}  // namespace quillmere::hpke
