/*
 * Wraps OpenSSL's random numbers, SHA-256, HMAC, HKDF, X25519 and ChaCha20-Poly1305 in small value
 * types and functions. OpenSSL objects sit in owning handles, so they are released on the error
 * paths too, and a failed OpenSSL call ends in fail, which throws CryptoError with the library's
 * own reason. The streaming types follow a fixed order: construct, update as often as needed, then
 * finish. The one-shot functions sha256, seal and open run that sequence themselves. The algorithm
 * objects are shared by the whole process, while the count of X25519 operations belongs to each
 * thread.
 */
#include "QuillmereTransfer/Crypto.hpp"

#include <algorithm>
#include <climits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace quillmere {

// The parameter is already moved from when the description is built, so the description reads
// message_; this needs message_ to be declared before description_ in the class.
CryptoError::CryptoError(std::string message)
    : message_(std::move(message)), description_("暗号の処理に失敗しました: " + message_) {}

namespace crypto {
namespace {

// Reports the oldest entry of the thread's OpenSSL error queue, then empties the queue so that a
// later failure cannot pick up a stale reason. With an empty queue the message is the given text
// alone.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        message += " (";
        message += buf;
        message += ")";
    }
    throw CryptoError(message);
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using PkeyHandle = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxHandle = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct KdfFree {
    void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// OpenSSL takes lengths as int; large buffers go through in pieces.
constexpr std::size_t maxPiece = std::size_t{1} << 30;

// The length is tested before the copy because the copy trusts it: a longer input would run past
// the 32-byte array. The second argument names the kind of key in the error message.
std::array<std::uint8_t, 32> checkedRaw(ByteView raw, const char* what) {
    if (raw.size() != 32)
        throw CryptoError(std::string(what) + "の長さが 32 バイトではありません（" +
                          std::to_string(raw.size()) + " バイト）");
    std::array<std::uint8_t, 32> out{};
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

// Counted per thread without locking. Making a private key adds one and agreeing a secret adds
// one, so fromRaw followed by sharedSecret on one thread raises it by 2.
thread_local std::uint64_t scalarMultiplications = 0;

// The algorithms are fetched once per process: fetching by name on every call costs more than
// a small HKDF or a short message.
const EVP_CIPHER* chacha20Poly1305() {
    struct Free {
        void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
    };
    // Initialising a function-local static is thread-safe. A failed fetch is kept as null and not
    // tried again, so each later call throws as well.
    static const std::unique_ptr<EVP_CIPHER, Free> cipher(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    if (!cipher)
        fail("ChaCha20-Poly1305 を使えません");
    return cipher.get();
}

EVP_KDF* hkdfAlgorithm() {
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf(
        EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf)
        fail("HKDF を使えません");
    return kdf.get();
}

// Runs one half of HKDF, chosen by mode: extract takes the input key material as key, expand takes
// the extracted key. The views must stay valid during the call, since the parameters point into
// them and copy nothing.
Bytes hkdfDerive(int mode, ByteView key, ByteView salt, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!ctx)
        fail("HKDF を使えません");
    // OpenSSL refuses a missing key; an empty one is passed as a one-byte buffer of length 0.
    static const std::uint8_t empty = 0;
    // The OSSL_PARAM constructors want non-const pointers even for input that is merely read,
    // hence the cast.
    auto data = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &empty : v.data()); };
    char digest[] = "SHA256";
    // Room for the fullest case: mode, digest, key, salt, info and the end marker. Another
    // parameter needs a larger array.
    OSSL_PARAM params[6];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, data(key), key.size());
    // An empty salt or info is left out altogether; HKDF treats a missing salt as zeros and a
    // missing info as empty.
    if (!salt.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, data(salt), salt.size());
    if (!info.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, data(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0)
        fail("HKDF に失敗しました");
    return out;
}

}  // namespace

// Works in pieces because RAND_bytes takes an int length: 2.5 GiB is filled as 1, 1 and 0.5 GiB.
// An empty span makes no call. If a later piece fails, the exception leaves the earlier ones
// filled.
void randomFill(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t piece = std::min(out.size() - done, maxPiece);
        if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1)
            fail("乱数を得られません");
        done += piece;
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomFill(out);
    return out;
}

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half of the byte comes first, so 0xAF becomes "af".
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

void SHA256::Free::operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }

SHA256::SHA256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        fail("SHA-256 を使えません");
}
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;
SHA256::~SHA256() = default;

void SHA256::update(ByteView data) {
    // An empty view may carry a null pointer, so it is skipped; it would not change the digest
    // anyway.
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
        fail("SHA-256 に失敗しました");
}

// Ends the computation. The context is not started again here, so a further digest needs a new
// object.
Digest SHA256::finish() {
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size())
        fail("SHA-256 に失敗しました");
    return out;
}

Digest sha256(ByteView data) {
    SHA256 h;
    h.update(data);
    return h.finish();
}

// Unequal lengths return at once; for equal lengths the time does not depend on where the bytes
// differ.
bool constantTimeEqual(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Digest hmacSHA256(ByteView key, ByteView data) {
    // Stands in for the possibly null pointer of an empty key or empty data; the length passed is
    // still 0.
    static const std::uint8_t empty = 0;
    Digest out{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              data.empty() ? &empty : data.data(), data.size(), out.data(), &length) ||
        length != out.size())
        fail("HMAC-SHA256 に失敗しました");
    return out;
}

// The salt comes first here, while hkdfDerive takes the key material first. The length of 32 must
// stay equal to the size of Digest, because the copy below fills it without a check.
Digest hkdfExtract(ByteView salt, ByteView ikm) {
    const Bytes prk = hkdfDerive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, 32);
    Digest out{};
    std::copy(prk.begin(), prk.end(), out.begin());
    return out;
}

Bytes hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
    // HKDF numbers its 32-byte blocks with a single byte from 1 to 255, so 8160 bytes still pass
    // and 8161 throw.
    if (length > 255 * 32)
        throw CryptoError("HKDF の出力が長すぎます");
    return hkdfDerive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

// The salt and input are condensed into a 32-byte key first, and the info then separates outputs
// drawn from the same input.
Bytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    const Digest prk = hkdfExtract(salt, ikm);
    return hkdfExpand(prk, info, length);
}

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw) {
    return X25519PublicKey(checkedRaw(raw, "X25519 の公開鍵"));
}

X25519PrivateKey X25519PrivateKey::generate() {
    std::array<std::uint8_t, 32> raw{};
    randomFill(raw);
    X25519PrivateKey key = fromRaw(raw);
    // fromRaw has copied the bytes by now. OPENSSL_cleanse is used because a compiler may drop an
    // ordinary clearing of memory that is not read again.
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

// Accepts any 32 bytes and computes the matching public key, so the two halves of a pair cannot
// disagree.
X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    const auto bytes = checkedRaw(raw, "X25519 の秘密鍵");
    // OpenSSL derives the public key as it makes the key: the one multiplication a pair costs.
    std::shared_ptr<EVP_PKEY> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()),
        EVP_PKEY_free);
    if (!key)
        fail("X25519 の秘密鍵を作れません");
    ++scalarMultiplications;
    std::array<std::uint8_t, 32> publicRaw{};
    // Goes in as the room available and comes back as the bytes written; the same holds for the
    // length in sharedSecret.
    std::size_t length = publicRaw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicRaw.data(), &length) != 1 || length != 32)
        fail("X25519 の公開鍵を作れません");
    return X25519PrivateKey(bytes, std::move(key), X25519PublicKey::fromRaw(publicRaw));
}

// Both sides get the same 32 bytes from their own private key and the other's public key. A peer
// key of low order ends in an exception, and Card::hasUsableKey relies on that.
std::array<std::uint8_t, 32> X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    PkeyHandle other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.raw().data(), 32));
    if (!other)
        fail("X25519 の公開鍵を作れません");
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32)
        fail("X25519 の鍵合意に失敗しました");
    ++scalarMultiplications;
    // OpenSSL already refuses an all-zero result; the check stays here so that it never
    // depends on the library's version.
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
        throw CryptoError("X25519 の鍵合意に失敗しました（共有値が 0 です）");
    return out;
}

std::uint64_t x25519Operations() { return scalarMultiplications; }

void ChaCha20Poly1305::Free::operator()(EVP_CIPHER_CTX* c) const noexcept {
    EVP_CIPHER_CTX_free(c);
}

ChaCha20Poly1305::ChaCha20Poly1305(Direction direction, const Key& key, const Nonce& nonce,
                                   ByteView aad)
    : ctx_(EVP_CIPHER_CTX_new()), direction_(direction) {
    if (!ctx_)
        fail("ChaCha20-Poly1305 を使えません");
    const int enc = direction == Direction::seal ? 1 : 0;
    // The order matters: the cipher is chosen first, because the nonce length can be set only on a
    // chosen cipher, and the key and nonce are loaded last, once that length is known.
    if (EVP_CipherInit_ex(ctx_.get(), chacha20Poly1305(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1)
        fail("ChaCha20-Poly1305 を使えません");
    for (std::size_t done = 0; done < aad.size();) {
        const std::size_t piece = std::min(aad.size() - done, maxPiece);
        int written = 0;
        // A null output marks the input as additional data, which is authenticated but not
        // encrypted. It must all go in before the first byte of the message, which is why the
        // constructor takes it.
        if (EVP_CipherUpdate(ctx_.get(), nullptr, &written, aad.data() + done,
                             static_cast<int>(piece)) != 1)
            fail("ChaCha20-Poly1305 に失敗しました");
        done += piece;
    }
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

// Needs in.size() bytes of room at out, since this cipher gives exactly one byte for each byte
// taken. When opening, the bytes written are not yet authenticated: they must not be used until
// finishOpen has returned true.
void ChaCha20Poly1305::update(ByteView in, std::uint8_t* out) {
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t piece = std::min(in.size() - done, maxPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx_.get(), out + done, &written, in.data() + done,
                             static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece)
            fail("ChaCha20-Poly1305 に失敗しました");
        done += piece;
    }
}

ChaCha20Poly1305::Tag ChaCha20Poly1305::finishSeal() {
    if (direction_ != Direction::seal)
        throw CryptoError("開く側の文脈では封をできません");
    // A stream cipher has nothing left to write at the end; the buffer merely satisfies the call.
    // The tag can be read after the final step, not before.
    std::uint8_t rest[16];
    int written = 0;
    Tag tag{};
    if (EVP_CipherFinal_ex(ctx_.get(), rest, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, tagSize, tag.data()) != 1)
        fail("ChaCha20-Poly1305 に失敗しました");
    return tag;
}

// Returns false when the final step rejects the tag, and throws for a context made for sealing or
// a tag that cannot be set. The expected tag has to be in place before the final step, which does
// the comparison.
bool ChaCha20Poly1305::finishOpen(const Tag& tag) {
    if (direction_ != Direction::open)
        throw CryptoError("封をする側の文脈では開けません");
    // The control call takes a non-const pointer, so it gets a copy.
    Tag copy = tag;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, tagSize, copy.data()) != 1)
        fail("ChaCha20-Poly1305 に失敗しました");
    std::uint8_t rest[16];
    int written = 0;
    const bool ok = EVP_CipherFinal_ex(ctx_.get(), rest, &written) == 1;
    // A rejected tag is an ordinary answer here, so its error entry is removed before fail could
    // report it for something unrelated.
    ERR_clear_error();
    return ok;
}

// The result is the ciphertext followed directly by the tag, the layout that open takes apart.
// Callers must give each message under one key its own nonce.
Bytes ChaCha20Poly1305::seal(const Key& key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
    ChaCha20Poly1305 aead(Direction::seal, key, nonce, aad);
    Bytes out(plaintext.size() + tagSize);
    aead.update(plaintext, out.data());
    const Tag tag = aead.finishSeal();
    std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    return out;
}

std::optional<Bytes> ChaCha20Poly1305::open(const Key& key, const Nonce& nonce, ByteView aad,
                                            ByteView ciphertextAndTag) {
    // Input shorter than a tag is refused before the subtraction could wrap. Input of exactly
    // tagSize bytes is valid and opens to an empty message if the tag fits.
    if (ciphertextAndTag.size() < tagSize)
        return std::nullopt;
    const std::size_t length = ciphertextAndTag.size() - tagSize;
    ChaCha20Poly1305 aead(Direction::open, key, nonce, aad);
    Bytes out(length);
    aead.update(ciphertextAndTag.first(length), out.data());
    Tag tag{};
    std::copy(ciphertextAndTag.begin() + static_cast<std::ptrdiff_t>(length),
              ciphertextAndTag.end(), tag.begin());
    if (!aead.finishOpen(tag)) {
        // The buffer already holds decrypted but unauthenticated bytes, so it is wiped before it
        // is released.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace crypto
}  // namespace quillmere
