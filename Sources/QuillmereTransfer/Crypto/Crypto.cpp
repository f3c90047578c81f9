#include "QuillmereTransfer/Crypto/Crypto.hpp"

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace quillmere {

CryptoError::CryptoError(std::string message)
    : message_(std::move(message)), description_("暗号の処理に失敗しました: " + message_) {}

namespace crypto {
namespace {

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
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
using MacCtxHandle = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// OpenSSL takes lengths as int; large buffers go through in pieces.
constexpr std::size_t maxPiece = std::size_t{1} << 30;

std::array<std::uint8_t, 32> checkedRaw(ByteView raw, const char* what) {
    if (raw.size() != 32)
        throw CryptoError(std::string(what) + "の長さが 32 バイトではありません（" +
                          std::to_string(raw.size()) + " バイト）");
    std::array<std::uint8_t, 32> out{};
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

thread_local std::uint64_t scalarMultiplications = 0;

// The algorithms are fetched once per process: fetching by name on every call costs more than
// a small HKDF or a short message.
const EVP_CIPHER* chacha20Poly1305() {
    struct Free {
        void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
    };
    static const std::unique_ptr<EVP_CIPHER, Free> cipher(
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    if (!cipher)
        fail("ChaCha20-Poly1305 を使えません");
    return cipher.get();
}

// HMAC-SHA256 starts from a context made once per process with its digest already fetched:
// OpenSSL's one-shot HMAC and its HKDF fetch both algorithms by name on every call, which
// cost more than the hashing of a key schedule. Each use works on its own copy.
class HMAC256 {
public:
    explicit HMAC256(ByteView key) : ctx_(EVP_MAC_CTX_dup(prototype())) {
        // An empty key is passed as a buffer of length 0 (HMAC pads every key with zeros).
        static const std::uint8_t empty = 0;
        if (!ctx_ ||
            EVP_MAC_init(ctx_.get(), key.empty() ? &empty : key.data(), key.size(), nullptr) != 1)
            fail("HMAC-SHA256 を使えません");
    }
    void update(ByteView data) {
        if (!data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1)
            fail("HMAC-SHA256 に失敗しました");
    }
    Digest finish() {
        Digest out{};
        std::size_t length = 0;
        if (EVP_MAC_final(ctx_.get(), out.data(), &length, out.size()) != 1 || length != out.size())
            fail("HMAC-SHA256 に失敗しました");
        return out;
    }

private:
    static const EVP_MAC_CTX* prototype() {
        static const MacCtxHandle ctx = [] {
            struct MacFree {
                void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
            };
            const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
            MacCtxHandle made(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end()};
            if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1)
                made.reset();
            return made;
        }();
        if (!ctx)
            fail("HMAC-SHA256 を使えません");
        return ctx.get();
    }
    MacCtxHandle ctx_;
};

// X25519 keys are made from their raw bytes through one context per thread: making each
// through its algorithm's name looks the algorithm up again every time.
PkeyHandle x25519Key(const char* part, const std::array<std::uint8_t, 32>& raw) {
    thread_local const PkeyCtxHandle maker(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(part, const_cast<std::uint8_t*>(raw.data()), raw.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    const bool isPrivate = std::string_view(part) == OSSL_PKEY_PARAM_PRIV_KEY;
    if (!maker || EVP_PKEY_fromdata_init(maker.get()) != 1 ||
        EVP_PKEY_fromdata(maker.get(), &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) != 1)
        fail(isPrivate ? "X25519 の秘密鍵を作れません" : "X25519 の公開鍵を作れません");
    return PkeyHandle(key);
}

}  // namespace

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
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
        fail("SHA-256 に失敗しました");
}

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

bool constantTimeEqual(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

Digest hmacSHA256(ByteView key, ByteView data) {
    HMAC256 mac(key);
    mac.update(data);
    return mac.finish();
}

Digest hkdfExtract(ByteView salt, ByteView ikm) {
    // An empty salt is a key of length 0, which HMAC pads to the same block as 32 zero bytes.
    HMAC256 mac(salt);
    mac.update(ikm);
    return mac.finish();
}

Bytes hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
    if (length > 255 * 32)
        throw CryptoError("HKDF の出力が長すぎます");
    // T(i) = HMAC(PRK, T(i-1) || info || i), and the output is T(1) || T(2) || … cut to length.
    Bytes out;
    out.reserve(length);
    Digest block{};
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        HMAC256 mac(prk);
        if (counter > 1)
            mac.update(block);
        mac.update(info);
        mac.update(ByteView(&counter, 1));
        block = mac.finish();
        const std::size_t take = std::min(block.size(), length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    OPENSSL_cleanse(block.data(), block.size());
    return out;
}

Bytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    const Digest prk = hkdfExtract(salt, ikm);
    return hkdfExpand(prk, info, length);
}

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw) {
    return X25519PublicKey(checkedRaw(raw, "X25519 の公開鍵"));
}

// What copies of one private key share: the OpenSSL key and the secrets agreed with lasting
// peer keys. The secrets are kept in place (never moved or reallocated, so no copy of one is
// left behind) and wiped when replaced and when the key goes.
struct X25519PrivateKey::State {
    struct Kept {
        std::array<std::uint8_t, 32> peer{};
        std::array<std::uint8_t, 32> secret{};
        std::uint64_t lastUse = 0;  // 0: the slot is free
    };

    explicit State(PkeyHandle k) : key(std::move(k)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (kept)
            OPENSSL_cleanse(kept->data(), sizeof(*kept));
    }

    PkeyHandle key;
    std::mutex mutex;
    std::unique_ptr<std::array<Kept, keptSecrets>> kept;  // made at the first use
    std::uint64_t uses = 0;
};

X25519PrivateKey X25519PrivateKey::generate() {
    std::array<std::uint8_t, 32> raw{};
    randomFill(raw);
    X25519PrivateKey key = fromRaw(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    auto bytes = checkedRaw(raw, "X25519 の秘密鍵");
    // OpenSSL derives the public key as it makes the key: the one multiplication a pair costs.
    PkeyHandle key = x25519Key(OSSL_PKEY_PARAM_PRIV_KEY, bytes);
    ++scalarMultiplications;
    std::array<std::uint8_t, 32> publicRaw{};
    std::size_t length = publicRaw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicRaw.data(), &length) != 1 || length != 32)
        fail("X25519 の公開鍵を作れません");
    X25519PrivateKey made(bytes, std::make_shared<State>(std::move(key)),
                          X25519PublicKey::fromRaw(publicRaw));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return made;
}

std::array<std::uint8_t, 32> X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    const PkeyHandle other = x25519Key(OSSL_PKEY_PARAM_PUB_KEY, peer.raw());
    PkeyCtxHandle ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, state_->key.get(), nullptr));
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    // X25519 takes any 32 bytes as a peer key (RFC 7748): OpenSSL's check of the peer adds
    // nothing but a context of its own, and low-order peers are refused by the result below.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != 32)
        fail("X25519 の鍵合意に失敗しました");
    ++scalarMultiplications;
    // OpenSSL already refuses an all-zero result; the check stays here so that it never
    // depends on the library's version.
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
        throw CryptoError("X25519 の鍵合意に失敗しました（共有値が 0 です）");
    return out;
}

std::array<std::uint8_t, 32>
X25519PrivateKey::staticSharedSecret(const X25519PublicKey& peer) const {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (state.kept)
            for (auto& kept : *state.kept)
                if (kept.lastUse != 0 && kept.peer == peer.raw()) {
                    kept.lastUse = ++state.uses;
                    return kept.secret;
                }
    }
    // Computed outside the lock, so that other peers' agreements do not wait for this one.
    const auto secret = sharedSecret(peer);
    std::lock_guard lock(state.mutex);
    if (!state.kept)
        state.kept = std::make_unique<std::array<State::Kept, keptSecrets>>();
    // A free slot, else the one used longest ago; another thread may have kept the same peer
    // meanwhile, with the same secret.
    State::Kept* slot = &state.kept->front();
    for (auto& kept : *state.kept) {
        if (kept.lastUse != 0 && kept.peer == peer.raw()) {
            slot = &kept;
            break;
        }
        if (kept.lastUse < slot->lastUse)
            slot = &kept;
    }
    OPENSSL_cleanse(slot->secret.data(), slot->secret.size());
    slot->peer = peer.raw();
    slot->secret = secret;
    slot->lastUse = ++state.uses;
    return secret;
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
    if (EVP_CipherInit_ex(ctx_.get(), chacha20Poly1305(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1)
        fail("ChaCha20-Poly1305 を使えません");
    for (std::size_t done = 0; done < aad.size();) {
        const std::size_t piece = std::min(aad.size() - done, maxPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx_.get(), nullptr, &written, aad.data() + done,
                             static_cast<int>(piece)) != 1)
            fail("ChaCha20-Poly1305 に失敗しました");
        done += piece;
    }
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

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
    std::uint8_t rest[16];
    int written = 0;
    Tag tag{};
    if (EVP_CipherFinal_ex(ctx_.get(), rest, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, tagSize, tag.data()) != 1)
        fail("ChaCha20-Poly1305 に失敗しました");
    return tag;
}

bool ChaCha20Poly1305::finishOpen(const Tag& tag) {
    if (direction_ != Direction::open)
        throw CryptoError("封をする側の文脈では開けません");
    Tag copy = tag;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, tagSize, copy.data()) != 1)
        fail("ChaCha20-Poly1305 に失敗しました");
    std::uint8_t rest[16];
    int written = 0;
    const bool ok = EVP_CipherFinal_ex(ctx_.get(), rest, &written) == 1;
    ERR_clear_error();
    return ok;
}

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
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace crypto
}  // namespace quillmere
