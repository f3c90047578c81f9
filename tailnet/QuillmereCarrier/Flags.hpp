#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// Ordinary command-line flags, as the overlay carrier reads them after its role word:
/// - a flag is written with one or two dashes ("-dir", "--dir");
/// - its value is the next word or is joined with "=" ("--dir /x", "--dir=/x");
/// - a boolean flag takes no value; "=true" or "=false" (also 1/0, t/f, TRUE/FALSE, True/False)
///   may be joined to it;
/// - a flag given twice keeps its last value;
/// - parsing stops at the first word that is not a flag, at a lone "-", and after "--"; the rest
///   is left in `rest()`;
/// - "h" and "help" ask for the flag list unless the program defines flags of those names.
class FlagSet {
public:
    enum class Kind { text, integer, boolean };

    struct Outcome {
        enum class Result { parsed, help, invalid };
        Result result = Result::parsed;
        std::string message;  // for `invalid`: what was wrong, for standard error
    };

    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    /// Defines a flag with its default value and its help text (shown in `usage`).
    void addText(std::string name, std::string defaultValue, std::string help);
    void addInteger(std::string name, std::int64_t defaultValue, std::string help);
    void addBoolean(std::string name, bool defaultValue, std::string help);

    /// Reads `words` (the arguments after the role). An unknown flag, a missing value, an integer
    /// or boolean that does not parse give `invalid` with a message; nothing is changed then
    /// beyond the flags read before the fault.
    Outcome parse(const std::vector<std::string>& words);

    /// The flag list: one entry per flag in name order, its kind, its help text and a non-empty
    /// default.
    std::string usage() const;

    /// The current value of a defined flag (its default until `parse` set it). Throws
    /// std::out_of_range for a name that was not defined.
    const std::string& text(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    bool boolean(std::string_view name) const;
    /// Whether the flag was given on the command line.
    bool given(std::string_view name) const;

    /// The words after the last flag read.
    const std::vector<std::string>& rest() const { return rest_; }

private:
    struct Flag {
        Kind kind = Kind::text;
        std::string help;
        std::string defaultText;
        std::string text;
        std::int64_t integer = 0;
        bool boolean = false;
        bool given = false;
    };
    const Flag& flag(std::string_view name) const;

    std::string program_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::vector<std::string> rest_;
};

/// Parses `words` into `flags` the way a carrier must: an invalid command line prints the message
/// and the flag list to standard error and ends the process with status 2 before anything else
/// happens; a request for help prints the flag list and ends it with status 0. Returns only when
/// the command line was valid.
void parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& words);

/// Go-style integer text: optional sign, then decimal digits, or "0x"/"0o"/"0b" with digits of
/// that base, or a leading "0" for octal; "_" only between digits after a base prefix. Absent for
/// anything else or a value outside 64 bits.
std::optional<std::int64_t> parseFlagInteger(std::string_view text);

/// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> parseFlagBoolean(std::string_view text);

}  // namespace quillmere
