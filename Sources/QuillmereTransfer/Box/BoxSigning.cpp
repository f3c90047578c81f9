/*
 * Builds the texts that requests, request heads and answers are signed over, and turns them into
 * Base64 HMAC-SHA256 values. pairKey derives the one key that a pair of devices shares, and
 * signing and checking both work under it. A request's auth value goes into the text of its
 * answer, which ties the answer to that request. Nothing is kept between calls, so each side must
 * rebuild a text byte for byte from what was sent.
 */
#include "QuillmereTransfer/Box/BoxSigning.hpp"

#include <algorithm>
#include <cmath>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere::BoxHTTP {

namespace {

// Changes ASCII letters only, whatever the locale, so that "post" and "POST" sign alike; other
// bytes pass unchanged.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::string sha256Hex(ByteView bytes) { return crypto::hex(crypto::sha256(bytes)); }

std::string message(std::string_view method, std::string_view path, std::string_view time,
                    ByteView body) {
    std::string text = upper(method);
    text += '\n';
    text += path;
    text += '\n';
    text += time;
    text += '\n';
    // The body enters as 64 digits, even when empty, so line feeds inside it cannot shift the
    // fields. For "get", "/a" and "5" the text is GET, /a and 5 on lines of their own, then the
    // digits.
    text += sha256Hex(body);
    return text;
}

crypto::Digest pairKey(const Identity& identity, const Card& card) {
    const auto raw = base64::decode(card.publicKey);
    if (!raw)
        throw TransferError::badCard(card.id);
    const auto peer = crypto::X25519PublicKey::fromRaw(*raw);
    const auto shared = identity.privateKey.sharedSecret(peer);
    // Salt and info must match at both ends, or no signature checks out. The length must not
    // exceed the digest's size, since the copy below writes every byte of the key into it.
    const Bytes key = crypto::hkdf(shared, viewOf(signingSalt), viewOf(signingInfo), 32);
    crypto::Digest out{};
    std::copy(key.begin(), key.end(), out.begin());
    return out;
}

std::map<std::string, std::string> signedHeaders(const Identity& identity, const Card& card,
                                                 std::string_view method, std::string_view path,
                                                 ByteView body, Date now) {
    // Whole seconds, the fraction cut off toward zero.
    const auto seconds = static_cast<long long>(std::trunc(now.secondsSince1970));
    // A time of 1700000000.9 gives "1700000000". This same string is both signed and sent, so that
    // the verifier can rebuild the message exactly.
    const std::string time = std::to_string(seconds);
    const std::string text = message(method, path, time, body);
    const auto mac = crypto::hmacSHA256(pairKey(identity, card), viewOf(text));
    return {{std::string(senderHeader), identity.id},
            {std::string(timeHeader), time},
            {std::string(authHeader), base64::encode(mac)}};
}

std::string headMessage(std::string_view method, std::string_view path, std::string_view time,
                        std::uint64_t length, std::string_view nonce) {
    // The lower-case first line keeps this text from equalling one from message(), which starts
    // with an upper-cased method and is signed under the same key.
    std::string text = "head\n";
    text += upper(method);
    text += '\n';
    text += path;
    text += '\n';
    text += time;
    text += '\n';
    text += std::to_string(length);
    text += '\n';
    text += nonce;
    return text;
}

std::string headSignature(const crypto::Digest& key, std::string_view method, std::string_view path,
                          std::string_view time, std::uint64_t length, std::string_view nonce) {
    return base64::encode(
        crypto::hmacSHA256(key, viewOf(headMessage(method, path, time, length, nonce))));
}

bool isNonce(std::string_view nonce) {
    return nonce.size() == 32 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::map<std::string, std::string> signedHead(const crypto::Digest& key, std::string_view method,
                                              std::string_view path, std::string_view time,
                                              std::uint64_t length) {
    // Sixteen bytes give the 32 digits that isNonce asks for.
    const std::string nonce = crypto::hex(crypto::randomBytes(16));
    return {{std::string(nonceHeader), nonce},
            {std::string(headHeader), headSignature(key, method, path, time, length, nonce)}};
}

namespace {

// Takes the body's hash, so that an answer in memory and one sent from a file are signed over the
// same text.
std::string replyText(std::string_view requestAuth, int status, const crypto::Digest& body) {
    std::string text = "reply\n";
    text += requestAuth;
    text += '\n';
    text += std::to_string(status);
    text += '\n';
    text += crypto::hex(body);
    return text;
}

}  // namespace

std::string replyMessage(std::string_view requestAuth, int status, ByteView body) {
    return replyText(requestAuth, status, crypto::sha256(body));
}

std::string replySignature(const crypto::Digest& key, std::string_view requestAuth, int status,
                           ByteView body) {
    return replySignatureOfHash(key, requestAuth, status, crypto::sha256(body));
}

std::string replySignatureOfHash(const crypto::Digest& key, std::string_view requestAuth,
                                 int status, const crypto::Digest& bodyHash) {
    return base64::encode(
        crypto::hmacSHA256(key, viewOf(replyText(requestAuth, status, bodyHash))));
}

bool checkReply(const crypto::Digest& key, std::string_view requestAuth, int status, ByteView body,
                std::string_view signature) {
    const auto given = base64::decode(signature);
    // Text that is not Base64, or decodes to another length than an HMAC-SHA256, is refused before
    // the comparison.
    if (!given || given->size() != 32)
        return false;
    const auto expected = crypto::hmacSHA256(key, viewOf(replyMessage(requestAuth, status, body)));
    return crypto::constantTimeEqual(*given, expected);
}

}  // namespace quillmere::BoxHTTP
