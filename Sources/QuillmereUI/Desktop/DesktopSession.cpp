#include "QuillmereUI/Desktop/DesktopSession.hpp"

#include <cstdlib>
#include <vector>

#include <xcb/xcb.h>

namespace quillmere::DesktopSession {
namespace {

bool isSet(const Lookup& lookup, const char* name) {
    const char* value = lookup(name);
    return value && *value;
}

/// The platform names of QT_QPA_PLATFORM, a list Qt tries in order ("wayland;xcb"), each
/// without its options ("xcb:nomitshm").
std::vector<std::string_view> platforms(std::string_view list) {
    std::vector<std::string_view> names;
    while (!list.empty()) {
        const auto cut = list.find(';');
        std::string_view entry = list.substr(0, cut);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty())
            names.push_back(entry);
        list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    }
    return names;
}

}  // namespace

bool xDisplayAnswers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // A failed connect still gives an object to ask and to free.
    const bool answers = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return answers;
}

std::optional<std::string> missingLine(std::string_view program, const Lookup& lookup,
                                       const DisplayAnswers& answers) {
    const bool x = isSet(lookup, "DISPLAY");
    const bool wayland = isSet(lookup, "WAYLAND_DISPLAY");
    const char* asked = lookup("QT_QPA_PLATFORM");
    const auto names = platforms(asked ? asked : "");
    bool reachable = names.empty() && (x || wayland);
    bool waylandTried = names.empty() && wayland;
    for (const auto name : names) {
        if (name == "xcb") {
            reachable = reachable || x;
        } else if (name.starts_with("wayland")) {
            reachable = reachable || wayland;
            waylandTried = waylandTried || wayland;
        } else {
            return std::nullopt;  // not a display server: Qt's own to judge
        }
    }
    if (!reachable)
        return std::string(program) +
               ": 窓を開けるデスクトップのセッションが見つかりません（DISPLAY か WAYLAND_DISPLAY "
               "が要ります）。デスクトップにログインして、その中の端末から起動してください"
               "（X の画面なら DISPLAY=:0 のように指定できます）";
    // With a Wayland display to try as well, Qt's own choice decides; with X alone, a display
    // that does not answer would end the program in Qt's abort.
    if (waylandTried)
        return std::nullopt;
    const std::string display = lookup("DISPLAY");
    if (answers(display))
        return std::nullopt;
    return std::string(program) + ": DISPLAY の画面「" + display +
           "」につながりません（その画面がないか、このユーザーに使わせていません）。"
           "デスクトップにログインして、その中の端末から起動してください";
}

}  // namespace quillmere::DesktopSession
