#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// Small Unicode rules shared by the minutes and clean-up texts: character classes, trimming by
/// a set of characters, splitting at line feeds and regular-expression replacement (ICU).
namespace quillmere::TextRules {

/// Unicode general category P* (every kind of punctuation).
bool isPunctuation(char32_t codePoint);

/// A space separator (general category Zs, the ideographic space among them) or the tab.
bool isSpaceOrTab(char32_t codePoint);

/// Removes, from both ends, every code point for which `drop` holds.
std::string trimIf(std::string_view utf8, const std::function<bool(char32_t)>& drop);

/// Removes, from both ends, every code point that occurs in `characters`, in any mix.
std::string trimCharacters(std::string_view utf8, std::u32string_view characters);

/// Removes every code point for which `drop` holds, wherever it stands.
std::string removeIf(std::string_view utf8, const std::function<bool(char32_t)>& drop);

/// Splits at line feeds that stand alone as characters: a line feed right after a carriage return
/// belongs to that one character and does not split. Empty lines are kept or dropped as asked.
std::vector<std::string> splitAtLineFeeds(std::string_view utf8, bool keepEmpty);

/// Every line feed replaced by one ASCII space.
std::string lineFeedsToSpaces(std::string_view utf8);

/// Joins the pieces with the separator between them.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

/// The last user-perceived character of the text; empty for an empty text.
std::string lastCharacter(std::string_view utf8);

/// A compiled ICU regular expression, shared read-only by every thread; each use makes its own
/// matcher.
class Regex {
public:
    /// Throws `std::invalid_argument` for a pattern that does not compile.
    explicit Regex(std::string_view pattern);
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    /// Every match replaced by `replacement`, where "$1" stands for the first group.
    std::string replaceAll(std::string_view utf8, std::string_view replacement) const;

    /// Length in bytes of the match that starts at the text's first character, or -1 when the
    /// pattern does not match there.
    std::ptrdiff_t matchAtStart(std::string_view utf8) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::TextRules
