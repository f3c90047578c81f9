#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// Whether a program's windows have a desktop session to open in, asked before Qt is: without
/// one, Qt ends the process with an abort and a text about platform plugins that tells a user
/// nothing.
namespace DesktopSession {

/// Reads one environment variable; null when it is not set.
using Lookup = std::function<const char*(const char*)>;

/// Whether the X display named (DISPLAY's text) answers: a connection opens without error.
using DisplayAnswers = std::function<bool(const std::string& display)>;

/// Opens the X display with xcb and closes it again.
bool xDisplayAnswers(const std::string& display);

/// The one line `program` prints instead of starting when there is no session: Qt is left to
/// choose a display server (QT_QPA_PLATFORM unset) or asked only for display servers ("xcb",
/// "wayland…"), and none of them is named (DISPLAY for X, WAYLAND_DISPLAY for Wayland, each
/// unset or empty); or X is the only display server Qt would try and the display DISPLAY names
/// does not answer (Qt would end in an abort there too). None when windows can open, or when
/// another platform was asked for (the offscreen one of snapshots and tests), which Qt judges
/// itself.
std::optional<std::string> missingLine(std::string_view program, const Lookup& lookup = ::getenv,
                                       const DisplayAnswers& answers = xDisplayAnswers);

/// The exit status of a program that found no session.
constexpr int exitStatus = 1;

}  // namespace DesktopSession
}  // namespace quillmere
