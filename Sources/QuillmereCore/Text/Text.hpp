#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::text {

/// Number of user-perceived characters (extended grapheme clusters) in UTF-8 text.
/// Invalid UTF-8 counts each bad byte as one character.
std::size_t graphemeCount(std::string_view utf8);

/// The first `count` user-perceived characters of the text (the whole text when it is shorter).
std::string graphemePrefix(std::string_view utf8, std::size_t count);
/// The name of a language tag ("en-US") in Japanese, as the user reads it ("英語
/// (アメリカ合衆国)"); the tag itself when no name is known for it.
std::string localeName(std::string_view tag);

/// The text split into user-perceived characters, in order.
std::vector<std::string> graphemes(std::string_view utf8);

/// Canonical (NFC) form of the text.
std::string nfc(std::string_view utf8);

/// True when the two texts are equal under Unicode canonical equivalence ("é" == "e\u0301").
bool canonicallyEqual(std::string_view a, std::string_view b);

/// Removes Unicode white space and line breaks from both ends.
std::string trim(std::string_view utf8);

/// True when the text is empty or holds only Unicode white space and line breaks.
bool isBlank(std::string_view utf8);

/// Splits at runs of Unicode white space and line breaks; empty pieces are dropped.
std::vector<std::string> splitWhitespace(std::string_view utf8);

/// Lower-cases the text with the root locale's full case mapping.
std::string lowercased(std::string_view utf8);

/// True when the code point is Unicode white space or a line break.
bool isWhitespace(char32_t codePoint);

/// UTF-8 ↔ UTF-32 for code-point-wise rules. Invalid bytes become U+FFFD.
std::u32string toUtf32(std::string_view utf8);
std::string toUtf8(std::u32string_view utf32);
std::string toUtf8(char32_t codePoint);

}  // namespace quillmere::text
