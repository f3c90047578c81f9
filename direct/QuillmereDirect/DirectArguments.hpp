#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// The direct carrier reads its command line word by word: the value of a flag is the word
/// right after the first word equal to the flag. A flag that is the last word has no value; a
/// word that joins flag and value ("--dir=/x") is not the flag. The search covers every word,
/// program name and role included.
std::optional<std::string> directArgument(const std::vector<std::string>& words,
                                          std::string_view flag);

/// Whether any word is exactly `flag` (for "--lifeline", which counts wherever it stands).
bool hasDirectFlag(const std::vector<std::string>& words, std::string_view flag);

}  // namespace quillmere
