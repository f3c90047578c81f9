#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuillmereTransfer/Basics/Bytes.hpp"

namespace quillmere {

/// What the signed update feed offers. The feed is a JSON object
///
///     {"payload": "<Base64 of the offer's JSON text>", "signature": "<Base64 Ed25519 signature>"}
///
/// whose signature covers the payload's bytes exactly as sent; the offer is
/// {"version": "1.2.0", "url": "https://…/file", "sha256": "<64 hex digits>"}. Nothing of an offer
/// is believed before its signature checks under the public key of the information file.
struct UpdateFeed {
    std::string version;
    std::string url;
    std::string sha256;  // lower-case hex

    bool operator==(const UpdateFeed&) const = default;

    /// The offer of a feed document, or absent when the document is malformed, its signature does
    /// not check under `publicKey` (32 raw bytes), or the offer lacks a field.
    static std::optional<UpdateFeed> verify(std::string_view document, ByteView publicKey);

    /// Whether version `a` is newer than `b`: dotted pieces compared in turn ("1.10" is newer than
    /// "1.9"; a missing piece counts as 0). A piece is read as runs of digits and runs of other
    /// characters: digit runs compare by value, other runs by their bytes, a digit run is older
    /// than a text run, and a piece that begins another is older ("1.0" before "1.0b"). The order
    /// is total, so versions that mix numbers and text never form a loop.
    static bool isNewer(std::string_view a, std::string_view b);

    /// Whether `signature` is a valid Ed25519 signature of `message` under `publicKey`.
    static bool checkSignature(ByteView message, ByteView signature, ByteView publicKey);
};

}  // namespace quillmere
