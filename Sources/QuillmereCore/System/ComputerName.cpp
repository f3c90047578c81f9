/*
 * Finds a name for this computer, reading the machine-info file first and asking the system for
 * the host name only if that gives nothing. Nothing is cached, so each call reads the file again
 * and sees a changed name.
 */
#include "QuillmereCore/System/ComputerName.hpp"

#include <array>
#include <fstream>

#include <unistd.h>

namespace quillmere {
namespace {

std::string hostName() {
    // Zero-filled with the last byte held back, so the text is terminated even if a long name is
    // cut.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return std::string(name.data());
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

/// One value of an environment-style file: single quotes keep everything literally, double
/// quotes and bare text take a backslash as an escape of the next character.
std::string unquoted(const std::string& raw) {
    // For example, 'a\b'"c\"d" becomes a\bc"d.
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                value += c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            // A backslash at the very end has nothing to escape and is kept.
            value += raw[++i];
        } else if (c == quote) {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else {
            value += c;
        }
    }
    return value;
}

}  // namespace

std::string ComputerName::prettyHostName(const std::filesystem::path& machineInfoFile) {
    std::ifstream in(machineInfoFile);
    std::string line;
    std::string found;
    static constexpr std::string_view prefix = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        // The key must begin the trimmed line, so a commented-out one is ignored. The second trim
        // removes blanks that stood inside the quotes.
        if (text.rfind(prefix, 0) == 0)
            found = trimmed(unquoted(text.substr(prefix.size())));  // the last assignment wins
    }
    return found;
}

std::string ComputerName::current(const std::filesystem::path& machineInfoFile) {
    auto name = prettyHostName(machineInfoFile);
    return name.empty() ? hostName() : name;
}

std::string ComputerName::current() { return current(machineInfo); }

}  // namespace quillmere
