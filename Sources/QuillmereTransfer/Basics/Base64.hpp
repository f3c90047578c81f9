#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuillmereTransfer/Basics/Bytes.hpp"

namespace quillmere::base64 {

/// Standard Base64 (RFC 4648 alphabet, "=" fill, no line breaks).
std::string encode(ByteView bytes);

/// Reads standard Base64 strictly: only the RFC 4648 alphabet, a length that is a multiple of
/// four, "=" only as the one or two last characters, and unused bits of the last character
/// zero. White space, line breaks, the URL-safe alphabet and missing or extra fill are refused
/// (absent). The empty text is the empty byte string.
std::optional<Bytes> decode(std::string_view text);

}  // namespace quillmere::base64
