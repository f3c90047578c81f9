#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereUI/Widgets/SnapshotRenderer.hpp"

class QTimer;
class QWidget;

namespace quillmere {

class MenuContent;
class QuitSignals;
class UserDefaults;
class WindowRegistry;
struct RecorderContext;
class TrayWatch;

/// The recorder application: the one model of the process, its windows by identifier
/// ("welcome", "main", "report", "feature", "conversations"), the tray menu, the launch rules,
/// the screenshot hooks "main" and "conversations=<id>", and the orderly end that stops capture
/// so that the chunk being written reaches the outbox.
///
/// The recorder lives in the tray: at launch only the tray icon shows, plus the welcome window
/// while consent is missing and the problem report while diagnostics wait. Started before the
/// panel's tray (a start at login), it waits for the tray and puts its icon up when it comes; a
/// desktop that shows no tray by the end of the wait gets the main window, so a recorder that
/// records is always reachable. Closing a window never ends a recording.
class RecorderApp : public QObject {
    Q_OBJECT

public:
    /// How the desktop would show the application (the numbers are what reports print).
    enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

    /// What the application is made with; the defaults are this system's own.
    struct Options {
        /// The model's surroundings; `main` is filled in when empty.
        RecorderEnvironment environment;
        /// Null: the process's defaults.
        UserDefaults* defaults = nullptr;
        /// The desktop's trays. Null: the desktop's own (`DesktopTrayWatch`).
        TrayWatch* trayWatch = nullptr;
        /// How long a launch without a tray waits for one before it opens the main window.
        std::chrono::milliseconds trayWait{30000};
        /// Whether the tray menu is made at all (the snapshot makes none).
        bool menu = true;
        /// Whether this program runs as an installed copy with an identifier of its own.
        /// Default: an information file beside the program that names one.
        std::function<bool()> installed;
        /// Hands a web address to the desktop. Default: `QDesktopServices::openUrl`.
        std::function<bool(const QString& url)> openURL;
        /// Ends the event loop. Default: `QCoreApplication::quit`.
        std::function<void()> quit;
        /// The screenshot request, none for a normal start.
        std::optional<SnapshotRenderer::Request> snapshot;
    };

    /// The program's entry after the headless commands were ruled out: runs the application in
    /// a QApplication of its own and returns the process's exit status.
    static int main(int argc, char** argv);

    /// Makes the model and everything around it on the running QApplication.
    explicit RecorderApp(Options options);
    ~RecorderApp() override;

    /// The end of the launch: decides the activation policy, serves a screenshot hook or opens
    /// the windows that the launch rules call for.
    void launch();
    /// Shows the main window in front: what a second launch on this data root asks for.
    void showMainWindow();
    /// Stops the capture engine, which finishes and queues the open chunk. Runs once; later
    /// calls do nothing.
    void terminate();

    RecorderModel& model() { return *model_; }
    WindowRegistry& windows() { return *windows_; }
    RecorderContext& context() { return *context_; }
    /// Null when no menu was made.
    MenuContent* menu() { return menu_.get(); }
    ActivationPolicy policy() const { return policy_; }
    /// Whether a launch without a tray is still waiting for one.
    bool waitingForTray() const;

    /// Accessory outside an installed copy unless the clicks of the screenshot mode need an
    /// application in front (QUILLMERE_CLICK is set); regular otherwise.
    static ActivationPolicy decidePolicy(bool installed, bool clickRequested);

    /// The screenshot hooks this application serves.
    enum class Hook { none, main, conversations };
    static Hook hookOf(std::string_view name);
    /// The conversation to select for "conversations=<rest>": the rest as a whole number, none
    /// when it is empty or anything else.
    static std::optional<std::int64_t> selectionOf(std::string_view name);

    /// "頁 recording": the selected page of the main window, "なし" without one.
    static QString pageReport(std::optional<RecorderPage> page);
    /// The report of the conversations snapshot: selection, key window, whether the application
    /// is active, number of listed conversations, every window's title ("(隠)" after a hidden
    /// one), and the activation policy.
    QString conversationsReport() const;

private:
    void registerScenes();
    void serveSnapshot(const SnapshotRenderer::Request& request);
    void lastWindowClosed();
    /// Whether the recorder shows an icon in a tray: the menu's own, else what the desktop says.
    bool hasTray() const;
    void trayCame();
    void trayWaitOver();

    Options options_;
    UserDefaults* defaults_ = nullptr;
    std::shared_ptr<RecorderModel> model_;
    std::unique_ptr<WindowRegistry> windows_;
    std::unique_ptr<RecorderContext> context_;
    std::unique_ptr<TrayWatch> ownTrayWatch_;
    TrayWatch* trayWatch_ = nullptr;
    std::unique_ptr<MenuContent> menu_;
    QTimer* trayWait_ = nullptr;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    bool terminated_ = false;
    bool quitAsked_ = false;
};

}  // namespace quillmere
