/*
 * Pins down the exact texts and keys with which two paired devices sign requests and replies. Each
 * side derives a shared key from its own identity and the other's card, and that key makes an
 * HMAC-SHA256 over lines joined by newlines, carried as base64. The tests sign on one side and
 * rebuild or check the result with the key derived on the other. Expected texts written out in
 * full catch a change that both sides would otherwise make together.
 */
#include "QuillmereTransfer/Box/BoxSigning.hpp"

#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {
namespace {

// The fraction is there to be cut off: 1800000000.75 must be sent as 1800000000, while rounding
// would give 1800000001.
const Date now(1'800'000'000.75);

TEST(BoxSigningTests, MessageJoinsFourLinesAndHashesTheEmptyBody) {
    // The method goes in as lower case and must come out as GET. An empty body still gets its
    // fourth line, the SHA-256 of no bytes.
    EXPECT_EQ(BoxHTTP::message("get", "/v1/status", "1800000000", {}),
              "GET\n/v1/status\n1800000000\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(BoxHTTP::message("PUT", "/v1/envelopes/a.qmenv", "1.5", viewOf("abc")),
              "PUT\n/v1/envelopes/a.qmenv\n1.5\n"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BoxSigningTests, BothSidesDeriveTheSameKeyAndHeaders) {
    const Identity recorder = Identity::make("録音機");
    const Identity library = Identity::make("本体");
    EXPECT_EQ(BoxHTTP::pairKey(recorder, library.card()),
              BoxHTTP::pairKey(library, recorder.card()));
    // A constant key would pass the equality above; another identity against the same card has to
    // give another key.
    EXPECT_NE(BoxHTTP::pairKey(recorder, library.card()),
              BoxHTTP::pairKey(Identity::make("別"), library.card()));

    const auto headers =
        BoxHTTP::signedHeaders(recorder, library.card(), "GET", "/v1/status", {}, now);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers.at("X-Quillmere-Sender"), recorder.id);
    EXPECT_EQ(headers.at("X-Quillmere-Time"), "1800000000");
    const std::string auth = headers.at("X-Quillmere-Auth");
    EXPECT_EQ(auth.size(), 44u);
    // Computed with the library's own key, as the receiving side would do it, so the header is
    // checked against an independent result.
    const auto mac =
        crypto::hmacSHA256(BoxHTTP::pairKey(library, recorder.card()),
                           viewOf(BoxHTTP::message("GET", "/v1/status", "1800000000", {})));
    EXPECT_EQ(auth, base64::encode(mac));
    // Negative times are cut toward zero too.
    EXPECT_EQ(BoxHTTP::signedHeaders(recorder, library.card(), "GET", "/", {}, Date(-1.5))
                  .at("X-Quillmere-Time"),
              "-1");
}

// The head text carries the body's length where the request text carries its hash, and opens with
// the word "head", so the two kinds of message differ from their first line.
TEST(BoxSigningTests, HeadSignatureCoversMethodPathTimeLengthAndAFreshNonce) {
    EXPECT_EQ(BoxHTTP::headMessage("put", "/v1/envelopes/a.qmenv", "1800000000", 480'000,
                                   "0123456789abcdef0123456789abcdef"),
              "head\nPUT\n/v1/envelopes/a.qmenv\n1800000000\n480000\n"
              "0123456789abcdef0123456789abcdef");
    const Identity recorder = Identity::make("録音機");
    const Identity library = Identity::make("本体");
    const auto key = BoxHTTP::pairKey(recorder, library.card());
    const auto first = BoxHTTP::signedHead(key, "PUT", "/v1/envelopes/a.qmenv", "1800000000", 5);
    // Same key and same inputs as the call before: only the nonce can make the two results differ.
    const auto second = BoxHTTP::signedHead(key, "PUT", "/v1/envelopes/a.qmenv", "1800000000", 5);
    ASSERT_EQ(first.size(), 2u);
    const std::string nonce = first.at("X-Quillmere-Nonce");
    EXPECT_TRUE(BoxHTTP::isNonce(nonce)) << nonce;
    EXPECT_NE(nonce, second.at("X-Quillmere-Nonce"));
    EXPECT_EQ(
        first.at("X-Quillmere-Head"),
        base64::encode(crypto::hmacSHA256(
            BoxHTTP::pairKey(library, recorder.card()),
            viewOf(BoxHTTP::headMessage("PUT", "/v1/envelopes/a.qmenv", "1800000000", 5, nonce)))));
    // A nonce is exactly 32 lower-case hex digits. The bad ones are empty, one short, one long,
    // upper case, and of the right length but ending in "g".
    for (const std::string& bad : {std::string(), std::string(31, 'a'), std::string(33, 'a'),
                                   std::string(32, 'A'), std::string(31, 'a') + "g"})
        EXPECT_FALSE(BoxHTTP::isNonce(bad)) << bad;
}

TEST(BoxSigningTests, BrokenCardKeysFailBeforeSigning) {
    const Identity recorder = Identity::make("録音機");
    Card card = Identity::make("本体").card();
    card.publicKey = "not base64!";
    try {
        BoxHTTP::signedHeaders(recorder, card, "GET", "/v1/status", {}, now);
        FAIL() << "signed with a broken card";
    } catch (const TransferError& e) {
        EXPECT_EQ(e, TransferError::badCard(card.id));
    }
    // This text is valid base64, so decoding succeeds and the failure comes later, from the
    // 31-byte key, as a CryptoError rather than badCard.
    card.publicKey = base64::encode(Bytes(31, 1));
    EXPECT_THROW(BoxHTTP::signedHeaders(recorder, card, "GET", "/v1/status", {}, now), CryptoError);
}

TEST(BoxSigningTests, ReplySignatureCoversAuthStatusAndBody) {
    const Identity recorder = Identity::make("録音機");
    const Identity library = Identity::make("本体");
    const auto key = BoxHTTP::pairKey(library, recorder.card());
    const auto peerKey = BoxHTTP::pairKey(recorder, library.card());
    EXPECT_EQ(BoxHTTP::replyMessage("AUTH=", 201, {}),
              "reply\nAUTH=\n201\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string signature = BoxHTTP::replySignature(key, "AUTH=", 200, viewOf("{}"));
    EXPECT_TRUE(BoxHTTP::checkReply(peerKey, "AUTH=", 200, viewOf("{}"), signature));

    struct Case {
        const char* what;
        std::string auth;
        int status;
        std::string body;
        std::string signature;
    };
    // Each row changes one thing against the accepted call above. The "short" row keeps 40
    // characters, which is still well-formed base64 but decodes to 30 bytes instead of 32.
    const Case cases[] = {
        {"other request", "AUTH2", 200, "{}", signature},
        {"other status", "AUTH=", 201, "{}", signature},
        {"other body", "AUTH=", 200, "{ }", signature},
        {"missing", "AUTH=", 200, "{}", ""},
        {"not base64", "AUTH=", 200, "{}", "***"},
        {"short", "AUTH=", 200, "{}", signature.substr(0, 40)},
        {"other key", "AUTH=", 200, "{}",
         BoxHTTP::replySignature(BoxHTTP::pairKey(Identity::make("x"), recorder.card()),
                                 "AUTH=", 200, viewOf("{}"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(BoxHTTP::checkReply(peerKey, c.auth, c.status, viewOf(c.body), c.signature));
    }
}

}  // namespace
}  // namespace quillmere
