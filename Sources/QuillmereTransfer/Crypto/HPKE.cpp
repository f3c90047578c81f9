/*
 * Derives matching encryption contexts for a sender and a recipient and runs messages through
 * them. A setup function does the key agreement, `extractAndExpand` condenses it into a shared
 * secret, and `keySchedule` turns that into the key, base nonce and exporter secret of a
 * `Context`. Both sides must feed identical bytes in identical order at each step, since any
 * difference yields unrelated keys. A context counts its messages to form nonces, so they must be
 * opened in the order they were sealed.
 */
#include "QuillmereTransfer/Crypto/HPKE.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace quillmere::hpke {
namespace {

using Key = crypto::ChaCha20Poly1305::Key;
using Nonce = crypto::ChaCha20Poly1305::Nonce;

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { append(out, viewOf(text)); }
// High byte first: 0x0020 is appended as 00 20.
void appendU16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The suite ids that the labels carry: "KEM" || kem_id for the KEM, "HPKE" || kem_id ||
// kdf_id || aead_id for the key schedule.
Bytes kemSuite() {
    Bytes s = bytesOf("KEM");
    appendU16(s, kemID);
    return s;
}

// Ten bytes in all: "HPKE", then 00 20, 00 01, 00 03. It differs from the KEM's suite id, so equal
// labels in the two stages cannot give equal outputs.
Bytes hpkeSuite() {
    Bytes s = bytesOf("HPKE");
    appendU16(s, kemID);
    appendU16(s, kdfID);
    appendU16(s, aeadID);
    return s;
}

// The version, suite and label go in front of the keying material, so each use of the same input
// gives an independent result.
crypto::Digest labeledExtract(const Bytes& suite, ByteView salt, std::string_view label,
                              ByteView ikm) {
    Bytes labeled = bytesOf("HPKE-v1");
    append(labeled, suite);
    append(labeled, label);
    append(labeled, ikm);
    return crypto::hkdfExtract(salt, labeled);
}

Bytes labeledExpand(const Bytes& suite, ByteView prk, std::string_view label, ByteView info,
                    std::size_t length) {
    Bytes labeled;
    // The requested length is part of the hashed input, so a 12-byte output is not the start of a
    // 32-byte one made with the same label.
    appendU16(labeled, static_cast<std::uint16_t>(length));
    append(labeled, "HPKE-v1");
    append(labeled, suite);
    append(labeled, label);
    append(labeled, info);
    return crypto::hkdfExpand(prk, labeled, length);
}

// `dh` is one agreement in base mode and two joined together in auth mode; `kemContext` ties the
// result to the public keys involved.
std::array<std::uint8_t, 32> extractAndExpand(ByteView dh, ByteView kemContext) {
    const Bytes suite = kemSuite();
    const crypto::Digest prk = labeledExtract(suite, {}, "eae_prk", dh);
    const Bytes secret = labeledExpand(suite, prk, "shared_secret", kemContext, 32);
    std::array<std::uint8_t, 32> out{};
    std::copy(secret.begin(), secret.end(), out.begin());
    return out;
}

Context keySchedule(Mode mode, ByteView sharedSecret, ByteView info) {
    const Bytes suite = hpkeSuite();
    // Base and auth modes use no pre-shared key: psk and psk_id are empty, so the hash of the
    // psk_id is the same for every setup.
    static const crypto::Digest pskIDHash = labeledExtract(suite, {}, "psk_id_hash", {});
    // The info is public and the same for every envelope: its hash is kept for the last info
    // this thread used.
    thread_local Bytes lastInfo;
    thread_local std::optional<crypto::Digest> lastInfoHash;
    // An empty info would equal the initially empty `lastInfo`, so the absent hash is what marks a
    // thread's first call.
    if (!lastInfoHash || !std::equal(info.begin(), info.end(), lastInfo.begin(), lastInfo.end())) {
        // The copy and the hash are both made before the cache is touched: if either throws, the
        // old info and its hash still belong together.
        Bytes newInfo(info.begin(), info.end());
        const crypto::Digest hash = labeledExtract(suite, {}, "info_hash", info);
        lastInfo = std::move(newInfo);
        lastInfoHash = hash;
    }
    const crypto::Digest infoHash = *lastInfoHash;
    // The context is 65 bytes: the mode byte and two 32-byte hashes. The mode byte alone makes
    // base and auth setups diverge, even with equal shared secrets.
    Bytes context{static_cast<std::uint8_t>(mode)};
    append(context, pskIDHash);
    append(context, infoHash);
    // The shared secret goes in as the salt; the keying material is the place of the pre-shared
    // key, which is empty here.
    const crypto::Digest secret = labeledExtract(suite, sharedSecret, "secret", {});
    const Bytes key = labeledExpand(suite, secret, "key", context, 32);
    const Bytes nonce = labeledExpand(suite, secret, "base_nonce", context, 12);
    const Bytes exporter = labeledExpand(suite, secret, "exp", context, 32);
    Key k{};
    Nonce n{};
    std::array<std::uint8_t, 32> e{};
    std::copy(key.begin(), key.end(), k.begin());
    std::copy(nonce.begin(), nonce.end(), n.begin());
    std::copy(exporter.begin(), exporter.end(), e.begin());
    return Context(k, n, e);
}

crypto::X25519PublicKey encapsulated(ByteView enc) {
    // Checked here so that the error can name the actual length.
    if (enc.size() != encapsulatedKeySize)
        throw CryptoError("HPKE の鍵カプセルの長さが 32 バイトではありません（" +
                          std::to_string(enc.size()) + " バイト）");
    return crypto::X25519PublicKey::fromRaw(enc);
}

}  // namespace

// Deterministic: the same input always gives the same key pair, so `ikm` must be as secret as the
// private key itself.
crypto::X25519PrivateKey deriveKeyPair(ByteView ikm) {
    const Bytes suite = kemSuite();
    const crypto::Digest prk = labeledExtract(suite, {}, "dkp_prk", ikm);
    return crypto::X25519PrivateKey::fromRaw(labeledExpand(suite, prk, "sk", {}, 32));
}

Nonce Context::nonce() const {
    Nonce n = baseNonce_;
    // XORs the sequence number, big-endian, into the last 8 of the 12 bytes. Sequence 0 gives the
    // base nonce itself; sequence 258 (0x0102) changes byte 11 by 02 and byte 10 by 01. The first
    // four bytes never change.
    for (int i = 0; i < 8; ++i)
        n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    return n;
}

void Context::advance() {
    // The sequence number never wraps: a nonce is never used twice.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max())
        throw CryptoError("HPKE の通し番号が尽きました");
    ++sequence_;
}

Bytes Context::seal(ByteView aad, ByteView plaintext) {
    Bytes out = crypto::ChaCha20Poly1305::seal(key_, nonce(), aad, plaintext);
    // Advances only after the nonce has been used. If the numbers are exhausted this throws, and
    // the ciphertext just made is dropped rather than returned.
    advance();
    return out;
}

std::optional<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
    auto out = crypto::ChaCha20Poly1305::open(key_, nonce(), aad, ciphertext);
    // A message that fails to authenticate uses up no number, so the genuine one can still be
    // opened afterwards.
    if (out)
        advance();
    return out;
}

crypto::ChaCha20Poly1305 Context::beginSeal(ByteView aad) {
    crypto::ChaCha20Poly1305 aead(crypto::ChaCha20Poly1305::Direction::seal, key_, nonce(), aad);
    // Advancing before the message is finished keeps a second message, begun meanwhile, from
    // getting the same nonce.
    advance();
    return aead;
}

crypto::ChaCha20Poly1305 Context::beginOpen(ByteView aad) {
    crypto::ChaCha20Poly1305 aead(crypto::ChaCha20Poly1305::Direction::open, key_, nonce(), aad);
    // Unlike `open`, this moves on before the tag has been checked, so a piecewise message that
    // later fails has still used its number.
    advance();
    return aead;
}

// Does not depend on the sequence number: both sides get the same bytes at any time, given the
// same context and length.
Bytes Context::exportSecret(ByteView exporterContext, std::size_t length) const {
    return labeledExpand(hpkeSuite(), exporterSecret_, "sec", exporterContext, length);
}

Sender setupBaseS(const crypto::X25519PublicKey& recipient, ByteView info,
                  const std::optional<crypto::X25519PrivateKey>& ephemeral) {
    const crypto::X25519PrivateKey skE =
        ephemeral ? *ephemeral : crypto::X25519PrivateKey::generate();
    const auto enc = skE.publicKey().raw();
    const auto dh = skE.sharedSecret(recipient);
    // The KEM context is the ephemeral public key, then the recipient's; `setupBaseR` must rebuild
    // it in this order.
    Bytes kemContext(enc.begin(), enc.end());
    append(kemContext, recipient.raw());
    const auto shared = extractAndExpand(dh, kemContext);
    return Sender{enc, shared, keySchedule(Mode::base, shared, info)};
}

Context setupBaseR(ByteView enc, const crypto::X25519PrivateKey& recipient, ByteView info) {
    const auto pkE = encapsulated(enc);
    // The recipient's private key with the ephemeral public key gives the same secret that the
    // sender got from the opposite halves.
    const auto dh = recipient.sharedSecret(pkE);
    Bytes kemContext(enc.begin(), enc.end());
    append(kemContext, recipient.publicKey().raw());
    return keySchedule(Mode::base, extractAndExpand(dh, kemContext), info);
}

Sender setupAuthS(const crypto::X25519PublicKey& recipient, ByteView info,
                  const crypto::X25519PrivateKey& sender,
                  const std::optional<crypto::X25519PrivateKey>& ephemeral) {
    const crypto::X25519PrivateKey skE =
        ephemeral ? *ephemeral : crypto::X25519PrivateKey::generate();
    const auto enc = skE.publicKey().raw();
    const auto dhE = skE.sharedSecret(recipient);
    const auto dhS = sender.staticSharedSecret(recipient);
    // The ephemeral agreement comes first and the static one second, 64 bytes together. The static
    // half can be computed only with one of the two lasting private keys, which is what
    // authenticates the sender.
    Bytes dh(dhE.begin(), dhE.end());
    append(dh, dhS);
    Bytes kemContext(enc.begin(), enc.end());
    append(kemContext, recipient.raw());
    // The sender's public key ends the context, making it 96 bytes instead of the 64 of base mode.
    append(kemContext, sender.publicKey().raw());
    const auto shared = extractAndExpand(dh, kemContext);
    return Sender{enc, shared, keySchedule(Mode::auth, shared, info)};
}

// A valid key of the wrong sender raises no error here: it merely leads to different keys, and the
// mismatch shows when the first message fails to open.
Context setupAuthR(ByteView enc, const crypto::X25519PrivateKey& recipient, ByteView info,
                   const crypto::X25519PublicKey& sender) {
    const auto pkE = encapsulated(enc);
    const auto dhE = recipient.sharedSecret(pkE);
    const auto dhS = recipient.staticSharedSecret(sender);
    Bytes dh(dhE.begin(), dhE.end());
    append(dh, dhS);
    Bytes kemContext(enc.begin(), enc.end());
    append(kemContext, recipient.publicKey().raw());
    append(kemContext, sender.raw());
    return keySchedule(Mode::auth, extractAndExpand(dh, kemContext), info);
}

}  // namespace quillmere::hpke
