#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// The public half of an identity: what a library and a recorder exchange when they pair, and
/// against which every envelope and signed request is checked. Where cards are listed, a card is
/// identified by its `id`.
struct Card {
    int v = 1;              // card format version; written and read, never tested
    std::string id;         // the identity's id
    std::string name;       // the identity's name when the card was made
    std::string publicKey;  // standard Base64 of the 32 raw bytes of the X25519 public key
    Date created;           // the identity's creation time

    /// A card of the current format (`v` 1).
    static Card make(std::string id, std::string name, std::string publicKey, Date created);

    /// The six-digit check code shown on both computers while they pair: "123 456". The
    /// receiver is always the library's card and the sender the recorder's card. A public key
    /// that is not Base64 adds nothing to the digest; the code never fails.
    static std::string checkCode(const Card& receiver, const Card& sender);

    /// Whether the text has the form of an identity's id: exactly 16 lower-case hexadecimal
    /// digits. Only such ids ever become part of a file path.
    static bool isID(std::string_view text);

    /// Whether `publicKey` is the Base64 of a 32-byte X25519 key that can agree a secret: a key
    /// of low order gives the all-zero secret with every private key, which would make every
    /// signature and envelope of that card forgeable by anyone.
    bool hasUsableKey() const;

    bool operator==(const Card&) const = default;
};

/// Card JSON: "v", "id", "name", "publicKey" and "created" (ISO 8601), all required when read;
/// other keys are ignored.
void to_json(Json& j, const Card& card);
void from_json(const Json& j, Card& card);

}  // namespace quillmere

template <> struct std::hash<quillmere::Card> {
    std::size_t operator()(const quillmere::Card& card) const noexcept;
};
