#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "QuillmereTransfer/Crypto/Card.hpp"

namespace quillmere {

/// Which answers to hello may become the library that the user is offered to pair with.
namespace PairingCandidate {

/// The longest library name taken, in bytes of UTF-8.
inline constexpr std::size_t maxNameBytes = 256;

/// Why the card cannot become a candidate, as a sentence for the user; absent when it can: its
/// id must be an identity id (16 lower-case hexadecimal digits), its key a usable 32-byte X25519
/// key, and its name non-blank, at most `maxNameBytes` long and free of control characters (it
/// is shown on one line beside the check code).
std::optional<std::string> problem(const Card& card);

}  // namespace PairingCandidate

}  // namespace quillmere
