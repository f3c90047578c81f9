#pragma once

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/AppDelegate.hpp"
#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereApp/Snapshot.hpp"

namespace quillmere {

class AppCommands;
class AppModel;
class TrayMenu;
class TrayWatch;
class QuitSignals;
class SingleInstance;
class UserDefaults;
class WindowRegistry;

/// The main application: one model for the process, the windows by identifier, the commands, the
/// tray menu, the hand-over of "quillmere:" links between launches, the screenshot mode and the
/// orderly quit on SIGTERM, SIGINT and SIGHUP.
class QuillmereApp : public QObject {
    Q_OBJECT

public:
    /// What the application is made with; the defaults are this system's own.
    struct Options {
        /// The model's surroundings; `main` is filled in when empty.
        AppEnvironment environment;
        ShellHooks hooks = ShellHooks::standard();
        /// Null: the process's defaults.
        UserDefaults* defaults = nullptr;
        std::optional<std::string> feedbackLink;
        /// Whether the tray menu is made.
        bool tray = true;
        /// The desktop's trays, which put the menu's icon up when one comes. Null: the
        /// desktop's own (`DesktopTrayWatch`).
        TrayWatch* trayWatch = nullptr;
    };

    /// The program's entry: runs the application in a QApplication of its own and returns the
    /// process's exit status (0 after a quit or a hand-over, 2 for a malformed snapshot request or
    /// an unknown option).
    static int main(int argc, char** argv);
    /// What the program prints and exits with for "--help" (or "-h") and "--version" among its
    /// arguments; absent when it is to start.
    static std::optional<std::string> commandLineAnswer(const std::vector<std::string>& arguments);
    /// The line on standard error (exit status 2) for the first of `arguments` (Qt's own options
    /// already taken out) that looks like an option: the program takes none besides "--help" and
    /// "--version", only links. Absent when every argument is a link.
    static std::optional<std::string> refusal(const std::vector<std::string>& arguments);

    /// Makes the model and everything around it on the running QApplication; `snapshot` decides
    /// the screenshot mode (the model then starts with its services off).
    QuillmereApp(Options options, std::optional<Snapshot::Request> snapshot);
    ~QuillmereApp() override;

    /// Opens the first main window (or starts the snapshot).
    void launch();

    AppModel& model() { return *model_; }
    AppDelegate& delegate() { return delegate_; }
    WindowRegistry& windows() { return *windows_; }
    AppCommands& commands() { return *commands_; }
    /// Null without a tray menu.
    TrayMenu* trayMenu() { return menu_.get(); }
    ShellContext& context() { return *context_; }

    /// Takes a message of a later launch: its URLs, or a request to show the main window.
    void receive(const std::vector<std::string>& urls);

private:
    void registerScenes();

    Options options_;
    std::optional<Snapshot::Request> snapshot_;
    std::unique_ptr<UserDefaults> ownDefaults_;
    std::shared_ptr<AppModel> model_;
    AppDelegate delegate_;
    std::unique_ptr<ShellContext> context_;
    std::unique_ptr<AppCommands> commands_;
    std::unique_ptr<WindowRegistry> windows_;
    std::unique_ptr<TrayWatch> ownTrayWatch_;
    std::unique_ptr<TrayMenu> menu_;
};

}  // namespace quillmere
