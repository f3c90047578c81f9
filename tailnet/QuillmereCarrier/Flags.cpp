/*
 * Holds a table of named flags, fills it from command-line words and prints it as help. The add
 * methods store each flag with its default as the current value, `parse` overwrites those values
 * in word order, and the typed getters read them back, so flags must be defined before parsing.
 * Integer and boolean text goes through the two free parsers, whose empty result becomes an
 * `invalid` outcome. `parseFlagsOrExit` turns the outcomes that are not `parsed` into output on
 * standard error and an exit status.
 */
#include "QuillmereCarrier/Flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <unistd.h>

namespace quillmere {

namespace {

// Letters count on from 10 in either case. Anything else gives 99, above every base used here, so
// the caller's single `d >= base` test refuses both stray characters and digits too large for the
// base, such as 8 in octal.
int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Strips the sign, then the base prefix, then gathers the magnitude unsigned and applies the sign
// last. For example "-0x1F" becomes base 16 with "1F" left, 1 * 16 + 15 = 31, and returns -31;
// "017" is octal and returns 15.
std::optional<std::int64_t> parseFlagInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int base = 10;
    bool prefixed = false;
    if (text.size() > 1 && text[0] == '0') {
        // Setting bit 0x20 lowers an ASCII letter, so "0X" is read like "0x".
        const char p = static_cast<char>(text[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
        prefixed = true;
    }
    if (text.empty() && base != 8)
        return std::nullopt;
    // The negative range reaches one further than the positive one, so the largest allowed
    // magnitude depends on the sign.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    bool lastUnderscore = !prefixed;  // "_" may follow a base prefix, never lead a number
    for (const char c : text) {
        if (c == '_') {
            if (!prefixed || lastUnderscore)
                return std::nullopt;
            lastUnderscore = true;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base)
            return std::nullopt;
        // Tests before multiplying, so that `value` never wraps. With the positive limit
        // 9223372036854775807 and 922337203685477580 gathered so far, a final 7 passes, but a
        // final 8 lowers the quotient to 922337203685477579 and is refused.
        if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        lastUnderscore = false;
    }
    if (lastUnderscore && !text.empty())
        return std::nullopt;
    // The magnitude 2^63 does not fit in int64_t and cannot be negated there, so the minimum is
    // returned directly.
    if (negative)
        return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

std::optional<bool> parseFlagBoolean(std::string_view text) {
    for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == yes)
            return true;
    for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == no)
            return false;
    return std::nullopt;
}

void FlagSet::addText(std::string name, std::string defaultValue, std::string help) {
    Flag f;
    f.kind = Kind::text;
    f.help = std::move(help);
    // Copied before the next line moves the string away; `parse` changes only `text`, so the usage
    // text keeps showing the default.
    f.defaultText = defaultValue;
    f.text = std::move(defaultValue);
    flags_[std::move(name)] = std::move(f);
}

void FlagSet::addInteger(std::string name, std::int64_t defaultValue, std::string help) {
    Flag f;
    f.kind = Kind::integer;
    f.help = std::move(help);
    f.defaultText = std::to_string(defaultValue);
    f.integer = defaultValue;
    flags_[std::move(name)] = std::move(f);
}

void FlagSet::addBoolean(std::string name, bool defaultValue, std::string help) {
    Flag f;
    f.kind = Kind::boolean;
    f.help = std::move(help);
    // An empty text makes `usage` leave out the default, so a boolean that starts false shows
    // none.
    f.defaultText = defaultValue ? "true" : "";
    f.boolean = defaultValue;
    flags_[std::move(name)] = std::move(f);
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& words) {
    using Result = Outcome::Result;
    rest_.clear();
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() < 2 || word[0] != '-')
            break;  // not a flag (a lone "-" included)
        std::string_view body(word);
        body.remove_prefix(1);
        if (body.front() == '-') {
            body.remove_prefix(1);
            if (body.empty()) {  // "--": the end of the flags
                ++i;
                break;
            }
        }
        // Refuses a third dash ("---x") and an empty name ("-=x").
        if (body.front() == '-' || body.front() == '=')
            return {Result::invalid, "bad flag syntax: " + word};
        std::string_view name = body;
        std::optional<std::string> joined;
        // Splits at the first "=" only, so a value may contain more of them: "-a=b=c" gives "a"
        // the value "b=c".
        if (const auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            joined = std::string(body.substr(eq + 1));
        }
        const auto it = flags_.find(name);
        if (it == flags_.end()) {
            if (name == "h" || name == "help")
                return {Result::help, {}};
            return {Result::invalid, "flag provided but not defined: -" + std::string(name)};
        }
        Flag& f = it->second;
        if (f.kind == Kind::boolean) {
            if (joined) {
                const auto value = parseFlagBoolean(*joined);
                if (!value)
                    return {Result::invalid,
                            "invalid boolean value \"" + *joined + "\" for -" + std::string(name)};
                f.boolean = *value;
            } else {
                // The next word is never taken as the value: in "-lifeline false" the flag becomes
                // true and "false" ends the parsing as the first plain word.
                f.boolean = true;
            }
            f.given = true;
            continue;
        }
        std::string value;
        if (joined) {
            value = *joined;
        } else if (i + 1 < words.size()) {
            // Taken whatever it looks like, even with a leading dash, so "-peer-mib -5" reads -5.
            // The increment keeps the loop from reading it again as a flag.
            value = words[++i];
        } else {
            return {Result::invalid, "flag needs an argument: -" + std::string(name)};
        }
        if (f.kind == Kind::integer) {
            const auto number = parseFlagInteger(value);
            if (!number)
                return {Result::invalid,
                        "invalid value \"" + value + "\" for flag -" + std::string(name)};
            f.integer = *number;
        } else {
            f.text = value;
        }
        f.given = true;
    }
    // `i` stands at the first unread word, already past a "--". The invalid and help returns never
    // get here and leave `rest_` empty.
    rest_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return {Result::parsed, {}};
}

std::string FlagSet::usage() const {
    std::string out = "Usage of " + program_ + ":\n";
    for (const auto& [name, f] : flags_) {
        out += "  -" + name;
        if (f.kind == Kind::text)
            out += " string";
        else if (f.kind == Kind::integer)
            out += " int";
        out += "\n    \t" + f.help;
        if (!f.defaultText.empty()) {
            if (f.kind == Kind::text)
                out += " (default \"" + f.defaultText + "\")";
            else
                out += " (default " + f.defaultText + ")";
        }
        out += "\n";
    }
    return out;
}

const FlagSet::Flag& FlagSet::flag(std::string_view name) const {
    const auto it = flags_.find(name);
    if (it == flags_.end())
        throw std::out_of_range("undefined flag " + std::string(name));
    return it->second;
}

// The getters do not check the kind: `integer` on a text flag returns the untouched 0 instead of
// throwing.
const std::string& FlagSet::text(std::string_view name) const { return flag(name).text; }
std::int64_t FlagSet::integer(std::string_view name) const { return flag(name).integer; }
bool FlagSet::boolean(std::string_view name) const { return flag(name).boolean; }
bool FlagSet::given(std::string_view name) const { return flag(name).given; }

void parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& words) {
    const auto outcome = flags.parse(words);
    switch (outcome.result) {
    case FlagSet::Outcome::Result::parsed:
        return;
    case FlagSet::Outcome::Result::help:
        writeAll(2, flags.usage());
        // `_Exit` runs no destructors and flushes no streams; `writeAll` has used `write`
        // directly, so no text is left in a buffer.
        std::_Exit(0);
    case FlagSet::Outcome::Result::invalid:
        writeAll(2, outcome.message + "\n" + flags.usage());
        std::_Exit(2);
    }
}

}  // namespace quillmere
