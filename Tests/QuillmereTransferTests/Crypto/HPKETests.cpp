/*
 * Checks the HPKE setup functions, first against fixed known answers and then against each other.
 * Two tests walk one table: the first derives the key pairs from their keying material, the second
 * feeds the listed private keys to a sender and a recipient and compares secrets, ciphertexts and
 * exports. The other tests generate their keys, so they can check only agreement, refusal and
 * exceptions. Sender and recipient contexts both count messages on their own, so whatever is
 * sealed has to be opened in the same order.
 */
#include "QuillmereTransfer/Crypto/HPKE.hpp"

#include <gtest/gtest.h>

#include "Support/Hex.hpp"

namespace quillmere {
namespace {

using testing::hex;
using testing::toHex;

// The published vectors of RFC 9180 appendix A.2: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20Poly1305. Every encryption seals the same text with the additional data "Count-<n>".
struct Encryption {
    // Position of the message in its context, counted from 0. The number also goes into the
    // additional data, so entry 4 is sealed with "Count-4".
    std::uint64_t sequence;
    // Hex of the sealed text with its tag: 29 bytes of text and the 16 bytes of the Poly1305 tag
    // make 45 bytes, or 90 digits.
    const char* ciphertext;
};

// One row of known answers, kept as lower-case hex so that results are compared as text through
// toHex. The ikm fields serve the derivation test alone; the setup test starts from the private
// keys, so a failure in derivation does not spill over into it.
struct Vector {
    const char* name;
    const char* ikmE;
    const char* skEm;
    const char* pkEm;
    const char* ikmR;
    const char* skRm;
    const char* pkRm;
    const char* skSm;  // empty in base mode
    const char* pkSm;
    // Compared on the sender's side only; the recipient's is checked indirectly, through the key,
    // nonce and exporter secret that are derived from it.
    const char* sharedSecret;
    const char* key;
    const char* baseNonce;
    const char* exporterSecret;
    // Must be listed by rising sequence: the test's counter only moves forward, so an entry out of
    // order would be sealed at the wrong position.
    std::vector<Encryption> encryptions;
    // Matched by index with the contexts array of the setup test, so the order and the number of
    // entries have to stay the same in both places.
    std::vector<const char*> exports;  // for the contexts "", "00" and "TestContext", length 32
};

const char* const info = "4f6465206f6e2061204772656369616e2055726e";
const char* const plaintext = "4265617574792069732074727574682c20747275746820626561757479";

// Sequences 255 and 256 lie on both sides of the point where the counter outgrows one byte. A
// nonce built from the low byte alone would pass the first five entries and fail at 256.
const Vector vectors[] = {
    {"A.2.1 base",
     "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     "",
     "",
     "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91",
     "5c4d98150661b848853b547f",
     "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
     {
         {0, "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db"
             "21993c62ce81883d2dd1b51a28"},
         {1, "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e"
             "85285337cc95ba5f59992dc98c"},
         {2, "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02"
             "b4f10ecac6f48c32f878fae86b"},
         {4, "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122b"
             "b153495ff0b02e9e54a50dbe16"},
         {255, "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b888"
               "0a5f6b3936da9cd6c23ef2a95c"},
         {256, "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076"
               "214c0c40d4c728d6ed9e727a5b"},
     },
     {"4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e",
      "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69",
      "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"}},
    {"A.2.3 auth",
     "938d3daa5a8904540bc24f48ae90eed3f4f7f11839560597b55e7c9598c996c0",
     "c94619e1af28971c8fa7957192b7e62a71ca2dcdde0a7cc4a8a9e741d600ab13",
     "f7674cc8cd7baa5872d1f33dbaffe3314239f6197ddf5ded1746760bfc847e0e",
     "64835d5ee64aa7aad57c6f2e4f758f7696617f8829e70bc9ac7a5ef95d1c756c",
     "3ca22a6d1cda1bb9480949ec5329d3bf0b080ca4c45879c95eddb55c70b80b82",
     "1a478716d63cb2e16786ee93004486dc151e988b34b475043d3e0175bdb01c44",
     "2def0cb58ffcf83d1062dd085c8aceca7f4c0c3fd05912d847b61f3e54121f05",
     "f0f4f9e96c54aeed3f323de8534fffd7e0577e4ce269896716bcb95643c8712b",
     "d2d67828c8bc9fa661cf15a31b3ebf1febe0cafef7abfaaca580aaf6d471e3eb",
     "b071fd1136680600eb447a845a967d35e9db20749cdf9ce098bcc4deef4b1356",
     "d20577dff16d7cea2c4bf780",
     "be2d93b82071318cdb88510037cf504344151f2f9b9da8ab48974d40a2251dd7",
     {
         {0, "ab1a13c9d4f01a87ec3440dbd756e2677bd2ecf9df0ce7ed73869b98e00c09be"
             "111cb9fdf077347aeb88e61bdf"},
         {1, "3265c7807ffff7fdace21659a2c6ccffee52a26d270c76468ed74202a65478bf"
             "aedfff9c2b7634e24f10b71016"},
         {2, "3aadee86ad2a05081ea860033a9d09dbccb4acac2ded0891da40f51d4df19925"
             "f7a767b076a5cbc9355c8fd35e"},
         {4, "502ecccd5c2be3506a081809cc58b43b94f77cbe37b8b31712d9e21c9e61aa69"
             "46a8e922f54eae630f88eb8033"},
         {255, "652e597ba20f3d9241cda61f33937298b1169e6adf72974bbe454297502eb4be"
               "132e1c5064702fc165c2ddbde8"},
         {256, "3be14e8b3bbd1028cf2b7d0a691dbbeff71321e7dec92d3c2cfb30a0994ab246"
               "af76168480285a60037b4ba13a"},
     },
     {"070cffafd89b67b7f0eeb800235303a223e6ff9d1e774dce8eac585c8688c872",
      "2852e728568d40ddb0edde284d36a4359c56558bb2fb8837cd3d92e46a3a14a8",
      "1df39dc5dd60edcbf5f9ae804e15ada66e885b28ed7929116f768369a3f950ee"}},
};

Bytes aadFor(std::uint64_t sequence) { return bytesOf("Count-" + std::to_string(sequence)); }

// The public halves are computed from the derived private keys, not read from the table, so this
// covers the derivation and the public key calculation in one pass.
TEST(HPKETests, DerivesTheVectorsKeyPairs) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const auto skE = hpke::deriveKeyPair(hex(v.ikmE));
        EXPECT_EQ(toHex(skE.raw()), v.skEm);
        EXPECT_EQ(toHex(skE.publicKey().raw()), v.pkEm);
        const auto skR = hpke::deriveKeyPair(hex(v.ikmR));
        EXPECT_EQ(toHex(skR.raw()), v.skRm);
        EXPECT_EQ(toHex(skR.publicKey().raw()), v.pkRm);
    }
}

// Passing skE fixes the ephemeral key that setup would otherwise generate afresh; without it
// neither enc nor anything derived from it could match the table.
TEST(HPKETests, SenderAndRecipientReproduceTheVectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const auto skE = crypto::X25519PrivateKey::fromRaw(hex(v.skEm));
        const auto skR = crypto::X25519PrivateKey::fromRaw(hex(v.skRm));
        // The row itself chooses the mode: with a sender key the authenticated setup pair runs,
        // without one the base pair.
        const bool auth = *v.skSm != '\0';
        // Optional because the two branches build them with different functions, while the checks
        // below need them after the branch has ended.
        std::optional<hpke::Sender> sender;
        std::optional<hpke::Context> recipient;
        if (auth) {
            const auto skS = crypto::X25519PrivateKey::fromRaw(hex(v.skSm));
            EXPECT_EQ(toHex(skS.publicKey().raw()), v.pkSm);
            sender = hpke::setupAuthS(skR.publicKey(), hex(info), skS, skE);
            // The recipient gets nothing from the sender but enc and the public key. Equal secrets
            // below therefore show that it worked them out by itself.
            recipient = hpke::setupAuthR(sender->enc, skR, hex(info), skS.publicKey());
        } else {
            sender = hpke::setupBaseS(skR.publicKey(), hex(info), skE);
            recipient = hpke::setupBaseR(sender->enc, skR, hex(info));
        }
        // The encapsulated key is the raw ephemeral public key, hence the comparison with pkEm.
        EXPECT_EQ(toHex(sender->enc), v.pkEm);
        EXPECT_EQ(toHex(sender->sharedSecret), v.sharedSecret);
        // Both sides go through the same checks, so a mistake that sender and recipient share is
        // still caught by the table.
        for (const hpke::Context* c : {&sender->context, &*recipient}) {
            EXPECT_EQ(toHex(c->key()), v.key);
            EXPECT_EQ(toHex(c->baseNonce()), v.baseNonce);
            EXPECT_EQ(toHex(c->exporterSecret()), v.exporterSecret);
        }

        // Messages go in sequence; the skipped ones are sealed and opened as well.
        std::uint64_t next = 0;
        // next mirrors the counter inside both contexts. After entry 4 it is 5, so the inner loop
        // sends messages 5 to 254, 250 of them, before 255 is compared.
        for (const auto& e : v.encryptions) {
            SCOPED_TRACE(e.sequence);
            for (; next < e.sequence; ++next) {
                const Bytes ct = sender->context.seal(aadFor(next), hex(plaintext));
                // The recipient has to open the skipped messages too, or its counter would fall
                // behind the sender's. A failure stops the test, since the later messages could
                // not open either.
                ASSERT_TRUE(recipient->open(aadFor(next), ct));
            }
            const Bytes ct = sender->context.seal(aadFor(next), hex(plaintext));
            EXPECT_EQ(toHex(ct), e.ciphertext);
            EXPECT_EQ(recipient->open(aadFor(next), ct), hex(plaintext));
            ++next;
        }

        // Exporting comes after 257 messages (0 to 256), which also shows that exported secrets do
        // not depend on the message counter.
        const Bytes contexts[] = {{}, hex("00"), bytesOf("TestContext")};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(toHex(sender->context.exportSecret(contexts[i], 32)), v.exports[i]);
            EXPECT_EQ(toHex(recipient->exportSecret(contexts[i], 32)), v.exports[i]);
        }
    }
}

// Changes one input of the recipient's setup at a time. A wrong key or info does not make the
// setup throw: it leads to another key, and the mismatch appears when open gives nullopt.
TEST(HPKETests, AuthModeOpensOnlyWithTheExpectedSender) {
    const auto recipient = crypto::X25519PrivateKey::generate();
    const auto sender = crypto::X25519PrivateKey::generate();
    const auto stranger = crypto::X25519PrivateKey::generate();
    auto s = hpke::setupAuthS(recipient.publicKey(), viewOf("info"), sender);
    const Bytes ct = s.context.seal(viewOf("aad"), viewOf("secret"));

    auto right = hpke::setupAuthR(s.enc, recipient, viewOf("info"), sender.publicKey());
    EXPECT_EQ(right.open(viewOf("aad"), ct), bytesOf("secret"));
    // Each attempt sets up a new context, so it opens at sequence 0, where ct was sealed. A
    // refusal then comes from the changed input and not from a counter that has moved on.
    auto wrongSender = hpke::setupAuthR(s.enc, recipient, viewOf("info"), stranger.publicKey());
    EXPECT_EQ(wrongSender.open(viewOf("aad"), ct), std::nullopt);
    auto wrongRecipient = hpke::setupAuthR(s.enc, stranger, viewOf("info"), sender.publicKey());
    EXPECT_EQ(wrongRecipient.open(viewOf("aad"), ct), std::nullopt);
    auto wrongInfo = hpke::setupAuthR(s.enc, recipient, viewOf("other"), sender.publicKey());
    EXPECT_EQ(wrongInfo.open(viewOf("aad"), ct), std::nullopt);
    // Two setups never share an ephemeral key.
    EXPECT_NE(hpke::setupAuthS(recipient.publicKey(), viewOf("info"), sender).enc, s.enc);
}

// The lengths 31 and 33 lie just below and just above the 32 bytes of an X25519 public key. Unlike
// a wrong key of the right length, these must fail in the setup itself, in both modes.
TEST(HPKETests, RefusesAnEncapsulatedKeyOfTheWrongLength) {
    const auto recipient = crypto::X25519PrivateKey::generate();
    EXPECT_THROW(hpke::setupAuthR(Bytes(31, 1), recipient, {}, recipient.publicKey()), CryptoError);
    EXPECT_THROW(hpke::setupBaseR(Bytes(33, 1), recipient, {}), CryptoError);
}

}  // namespace
}  // namespace quillmere
