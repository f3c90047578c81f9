/*
 * Makes, checks and serialises the public cards that two computers exchange. checkCode condenses
 * the keys of two cards into a short number that people can compare, and hasUsableKey tries a real
 * key agreement to find keys that cannot give a secret. Decoding restores the fields but does not
 * test the id or the key, so code that depends on them has to call isID and hasUsableKey itself.
 */
#include "QuillmereTransfer/Crypto/Card.hpp"

#include <algorithm>
#include <cstdio>

#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/Hashing.hpp"

namespace quillmere {

Card Card::make(std::string id, std::string name, std::string publicKey, Date created) {
    return Card{1, std::move(id), std::move(name), std::move(publicKey), created};
}

std::string Card::checkCode(const Card& receiver, const Card& sender) {
    crypto::SHA256 digest;
    // The receiver's key goes in before the sender's, so both computers must assign the roles
    // alike to get the same code.
    if (const auto key = base64::decode(receiver.publicKey))
        digest.update(*key);
    if (const auto key = base64::decode(sender.publicKey))
        digest.update(*key);
    const crypto::Digest d = digest.finish();
    // Reads the first four digest bytes with the highest first: 00 12 D6 87 is 1234567, whose last
    // six digits give "234 567".
    const std::uint32_t n = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    const unsigned value = n % 1000000;
    char buf[16];
    // Both halves keep their leading zeros, so 4056 shows as "004 056".
    std::snprintf(buf, sizeof buf, "%03u %03u", value / 1000, value % 1000);
    return buf;
}

bool Card::isID(std::string_view text) {
    if (text.size() != 16)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool Card::hasUsableKey() const {
    const auto raw = base64::decode(publicKey);
    if (!raw || raw->size() != 32)
        return false;
    // Any private key tells: a low-order point gives the all-zero secret with every one of them
    // (their scalars are multiples of the curve's cofactor), which the agreement refuses.
    static const crypto::X25519PrivateKey probe = crypto::X25519PrivateKey::generate();
    // sharedSecret reports a refused key by throwing, which becomes the answer false here; the
    // secret itself is not needed.
    try {
        (void)probe.sharedSecret(crypto::X25519PublicKey::fromRaw(*raw));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void to_json(Json& j, const Card& card) {
    j = Json{{"v", card.v},
             {"id", card.id},
             {"name", card.name},
             {"publicKey", card.publicKey},
             {"created", json::date(card.created)}};
}

void from_json(const Json& j, Card& card) {
    const std::int64_t v = JSONDecoder::int64(j, "v");
    // Tested before the cast, so that 2147483648 reaches badValue instead of being narrowed to
    // another version number.
    if (v < INT32_MIN || v > INT32_MAX)
        JSONDecoder::badValue("v", std::to_string(v));
    card.v = static_cast<int>(v);
    card.id = JSONDecoder::string(j, "id");
    card.name = JSONDecoder::string(j, "name");
    card.publicKey = JSONDecoder::string(j, "publicKey");
    card.created = JSONDecoder::date(j, "created");
}

}  // namespace quillmere

std::size_t std::hash<quillmere::Card>::operator()(const quillmere::Card& card) const noexcept {
    // Takes in all five fields that the defaulted == compares, the date through its seconds.
    return quillmere::hashing::of(card.v, card.id, card.name, card.publicKey,
                                  card.created.secondsSince1970);
}
