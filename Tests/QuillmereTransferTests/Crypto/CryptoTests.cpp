#include "QuillmereTransfer/Crypto/Crypto.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "Support/Checked.hpp"
#include "Support/Hex.hpp"

namespace quillmere {
namespace {

using testing::hex;
using testing::toHex;

TEST(CryptoTests, X25519MatchesRFC7748) {
    // RFC 7748 section 6.1.
    const auto alice = crypto::X25519PrivateKey::fromRaw(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = crypto::X25519PrivateKey::fromRaw(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(toHex(alice.publicKey().raw()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey().raw()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(toHex(bob.sharedSecret(alice.publicKey())), shared);

    // RFC 7748 section 5.2, first vector: a scalar and a u-coordinate given as raw bytes.
    const auto scalar = crypto::X25519PrivateKey::fromRaw(
        hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
    const auto u = crypto::X25519PublicKey::fromRaw(
        hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    EXPECT_EQ(toHex(scalar.sharedSecret(u)),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(CryptoTests, X25519RefusesWrongLengthsAndLowOrderPeers) {
    for (std::size_t length : {0u, 31u, 33u}) {
        SCOPED_TRACE(length);
        const Bytes raw(length, 7);
        EXPECT_THROW(crypto::X25519PublicKey::fromRaw(raw), CryptoError);
        EXPECT_THROW(crypto::X25519PrivateKey::fromRaw(raw), CryptoError);
    }
    // The point 0 has low order: the agreement would be all zero and is refused.
    const auto own = crypto::X25519PrivateKey::generate();
    EXPECT_THROW(own.sharedSecret(crypto::X25519PublicKey::fromRaw(Bytes(32, 0))), CryptoError);
}

TEST(CryptoTests, GeneratedKeysDifferAndAgree) {
    const auto a = crypto::X25519PrivateKey::generate();
    const auto b = crypto::X25519PrivateKey::generate();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
}

TEST(CryptoTests, KeptSecretsAreTheAgreementOfTheKeysInUseOnly) {
    using crypto::x25519Operations;
    const auto own = crypto::X25519PrivateKey::generate();
    // More peers than a key keeps, so that the first ones are pushed out and agreed again.
    std::vector<crypto::X25519PrivateKey> peers;
    for (std::size_t i = 0; i < crypto::X25519PrivateKey::keptSecrets + 4; ++i)
        peers.push_back(crypto::X25519PrivateKey::generate());
    for (int round = 0; round < 2; ++round)
        for (const auto& peer : peers) {
            SCOPED_TRACE(round);
            EXPECT_EQ(own.staticSharedSecret(peer.publicKey()), own.sharedSecret(peer.publicKey()));
            EXPECT_EQ(own.staticSharedSecret(peer.publicKey()), peer.sharedSecret(own.publicKey()));
        }

    // The last peer is kept, for copies of the key as well: no multiplication.
    const auto& last = quillmere::testing::lastItem(peers);
    const auto copy = own;
    const auto before = x25519Operations();
    EXPECT_EQ(copy.staticSharedSecret(last.publicKey()), own.sharedSecret(last.publicKey()));
    EXPECT_EQ(x25519Operations() - before, 1u);  // the check's own agreement only

    // Another own key, or the same key bytes made anew, agrees afresh and gets its own secret;
    // so does the same own key with another peer.
    const auto other = crypto::X25519PrivateKey::generate();
    const auto remade = crypto::X25519PrivateKey::fromRaw(own.raw());
    const auto otherPeer = crypto::X25519PrivateKey::generate();
    struct Case {
        const char* name;
        const crypto::X25519PrivateKey& key;
        const crypto::X25519PublicKey& peer;
    };
    const Case cases[] = {{"another own key", other, last.publicKey()},
                          {"the same bytes made anew", remade, last.publicKey()},
                          {"another peer", own, otherPeer.publicKey()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = x25519Operations();
        const auto secret = c.key.staticSharedSecret(c.peer);
        EXPECT_EQ(x25519Operations() - start, 1u);
        EXPECT_EQ(secret, c.key.sharedSecret(c.peer));
    }
    EXPECT_NE(other.staticSharedSecret(last.publicKey()), own.staticSharedSecret(last.publicKey()));

    // A refused agreement is never kept: it is refused every time.
    const auto lowOrder = crypto::X25519PublicKey::fromRaw(Bytes(32, 0));
    EXPECT_THROW(own.staticSharedSecret(lowOrder), CryptoError);
    EXPECT_THROW(own.staticSharedSecret(lowOrder), CryptoError);
}

TEST(CryptoTests, HKDFMatchesRFC5869) {
    // Test case 1 (with salt and info) and test case 3 (empty salt and info).
    EXPECT_EQ(toHex(crypto::hkdfExtract(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b))),
              "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(
        toHex(crypto::hkdf(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                           hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(toHex(crypto::hkdfExtract({}, Bytes(22, 0x0b))),
              "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
    EXPECT_EQ(
        toHex(crypto::hkdf(Bytes(22, 0x0b), {}, {}, 42)),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    EXPECT_THROW(crypto::hkdfExpand(Bytes(32, 1), {}, 255 * 32 + 1), CryptoError);
}

TEST(CryptoTests, HMACAndSHA256MatchTheirRFCs) {
    // RFC 4231 test case 2.
    EXPECT_EQ(toHex(crypto::hmacSHA256(viewOf("Jefe"), viewOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // FIPS 180-2 "abc", in one piece and fed in two.
    EXPECT_EQ(toHex(crypto::sha256(viewOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    crypto::SHA256 h;
    h.update(viewOf("a"));
    h.update(viewOf("bc"));
    EXPECT_EQ(h.finish(), crypto::sha256(viewOf("abc")));

    EXPECT_TRUE(crypto::constantTimeEqual(viewOf("mac"), viewOf("mac")));
    EXPECT_TRUE(crypto::constantTimeEqual({}, {}));
    EXPECT_FALSE(crypto::constantTimeEqual(viewOf("mac"), viewOf("mad")));
    EXPECT_FALSE(crypto::constantTimeEqual(viewOf("mac"), viewOf("ma")));
}

TEST(CryptoTests, ChaCha20Poly1305MatchesRFC8439AndRefusesTampering) {
    // RFC 8439 section 2.8.2.
    crypto::ChaCha20Poly1305::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0x80 + i);
    crypto::ChaCha20Poly1305::Nonce nonce{};
    const Bytes n = hex("070000004041424344454647");
    std::copy(n.begin(), n.end(), nonce.begin());
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you "
                                  "only one tip for the future, sunscreen would be it.";
    const Bytes sealed = crypto::ChaCha20Poly1305::seal(key, nonce, aad, viewOf(plaintext));
    EXPECT_EQ(toHex(sealed), "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                             "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                             "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                             "3ff4def08e4b7a9de576d26586cec64b6116"
                             "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(crypto::ChaCha20Poly1305::open(key, nonce, aad, sealed), bytesOf(plaintext));

    Bytes flipped = sealed;
    quillmere::testing::item(flipped, 5) ^= 1;
    EXPECT_EQ(crypto::ChaCha20Poly1305::open(key, nonce, aad, flipped), std::nullopt);
    flipped = sealed;
    quillmere::testing::lastItem(flipped) ^= 0x80;
    EXPECT_EQ(crypto::ChaCha20Poly1305::open(key, nonce, aad, flipped), std::nullopt);
    Bytes otherAad = aad;
    quillmere::testing::item(otherAad, 0) ^= 1;
    EXPECT_EQ(crypto::ChaCha20Poly1305::open(key, nonce, otherAad, sealed), std::nullopt);
    EXPECT_EQ(crypto::ChaCha20Poly1305::open(key, nonce, aad, ByteView(sealed).first(15)),
              std::nullopt);
}

TEST(CryptoTests, ChaCha20Poly1305InPiecesEqualsOneShot) {
    crypto::ChaCha20Poly1305::Key key{};
    key.fill(3);
    crypto::ChaCha20Poly1305::Nonce nonce{};
    const Bytes plaintext = crypto::randomBytes(1000);
    crypto::ChaCha20Poly1305 sealer(crypto::ChaCha20Poly1305::Direction::seal, key, nonce,
                                    viewOf("aad"));
    Bytes out(plaintext.size());
    sealer.update(ByteView(plaintext).first(3), out.data());
    sealer.update(ByteView(plaintext).subspan(3), out.data() + 3);
    const auto tag = sealer.finishSeal();
    out.insert(out.end(), tag.begin(), tag.end());
    EXPECT_EQ(out, crypto::ChaCha20Poly1305::seal(key, nonce, viewOf("aad"), plaintext));
}

}  // namespace
}  // namespace quillmere
