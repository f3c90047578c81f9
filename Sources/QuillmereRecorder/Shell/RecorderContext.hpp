#pragma once

#include <QString>

#include <functional>
#include <string>

#include "QuillmereRecorder/RecorderModel.hpp"

namespace quillmere {

/// What every window, page and the menu of the recorder application are given: the one model
/// and the application's actions on windows by identifier ("welcome", "main", "report",
/// "feature", "conversations"). Tests fill the actions with recorders of their own.
struct RecorderContext {
    RecorderModel& model;
    /// Opens the window with this identifier, or brings the open one forward.
    std::function<void(const QString& id)> openWindow;
    /// Closes the window with this identifier when it is open.
    std::function<void(const QString& id)> dismissWindow;
    /// Brings the application to the front.
    std::function<void()> activate;
    /// Asks the application to quit (capture is stopped on the way out).
    std::function<void()> quit;
    /// Hands a web address to the desktop's browser; false when it was not opened. Callers decide
    /// which addresses may be opened.
    std::function<bool(const std::string& url)> openURL;
    /// Whether the recorder's icon is in a tray now; none counts as no tray.
    std::function<bool()> hasTray = {};

    /// Selects `page`, opens the main window on it and brings the application to the front.
    void openPage(RecorderPage page) const;
};

}  // namespace quillmere
