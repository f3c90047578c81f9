/*
 * Switches starting at login on and off by writing or deleting a single desktop entry, whose path
 * and command are fixed when the object is made. No state is cached: isEnabled() reads the file
 * anew on each call, so a change made to it from outside is seen. The text of the Exec line passes
 * through two layers in a fixed order, first quoting each argument, then escaping the joined line
 * as a desktop entry string.
 */
#include "QuillmereSupport/LoginItem.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "QuillmereTransfer/Basics/AtomicFile.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

fs::path ownExecutable() {
    // The error code keeps an unreadable link from throwing; the bare name used instead has to be
    // found through the session's search path.
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("quillmere") : path;
}

/// The escapes of a desktop entry's string values: backslash, line breaks and tabs.
std::string escapedString(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

/// One argument of an Exec line: a literal percent sign is doubled (it would start a field
/// code); an argument with a reserved character is put in double quotes, inside which
/// '"', '`', '$' and '\' take a backslash.
std::string quotedArgument(std::string_view argument) {
    // The percent sign is not in this set, so 50% becomes 50%% without quotes.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string doubled;
    for (char c : argument) {
        doubled += c;
        if (c == '%')
            doubled += '%';
    }
    // An empty argument is quoted as well: written as "" it keeps its place in the command line
    // instead of vanishing between two spaces.
    const bool quote = doubled.empty() || doubled.find_first_of(reserved) != std::string::npos;
    if (!quote)
        return doubled;
    std::string out = "\"";
    for (char c : doubled) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Carriage returns go too, so lines of a file with CRLF endings still compare equal in
// isEnabled().
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

LoginItem::LoginItem(std::vector<std::string> command, fs::path folder, Application application)
    : command_(command.empty() ? std::vector<std::string>{ownExecutable().string()}
                               : std::move(command)),
      application_(application),
      file_((folder.empty() ? defaultFolder() : folder) / application.fileName) {}

fs::path LoginItem::defaultFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config && fs::path(config).is_absolute())
        return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    // A path must not be built from a null pointer, so an unset HOME becomes an empty text.
    return fs::path(home ? home : "") / ".config" / "autostart";
}

std::string LoginItem::execValue(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& argument : command) {
        // quotedArgument() never returns an empty text, so an empty line here means that this is
        // the first argument.
        if (!line.empty())
            line += ' ';
        line += quotedArgument(argument);
    }
    // Escaping comes last because a reader undoes it first: the argument a$b is quoted to "a\$b"
    // and then written as "a\\$b".
    return escapedString(line);
}

std::string LoginItem::entry(const std::vector<std::string>& command, Application application) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=") +
           application.name +
           "\n"
           "Exec=" +
           execValue(command) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::isEnabled() const {
    std::ifstream in(file_);
    if (!in)
        return false;
    bool inGroup = false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        if (text[0] == '[') {
            inGroup = text == "[Desktop Entry]";
            // Stays true once the group was seen, even when other groups follow it.
            found = found || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trimmed(std::string_view(text).substr(0, equals));
        const std::string value = trimmed(std::string_view(text).substr(equals + 1));
        // Either key ends the search at once, whatever comes after it; when both are missing the
        // entry counts as enabled.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return found;
}

void LoginItem::setEnabled(bool enabled) const {
    if (!enabled) {
        std::error_code ec;
        // Removing a file that does not exist sets no error, so switching off twice succeeds.
        fs::remove(file_, ec);
        if (ec)
            throw fs::filesystem_error("cannot remove login item", file_, ec);
        return;
    }
    fs::create_directories(file_.parent_path());
    writeFileAtomically(file_, entry(command_, application_));
}

}  // namespace quillmere
