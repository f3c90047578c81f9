#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereUI/Widgets/MenuRows.hpp"

class QMenu;

namespace quillmere {

class AppModel;
class TrayWatch;

/// What the tray menu shows, read from the model at the moment the menu is built.
struct TrayMenuState {
    std::optional<std::string> startupError;
    bool isProcessing = false;
    std::int64_t unfinishedCount = 0;
    std::int64_t failedCount = 0;
    bool receiveEnabled = false;
    std::string serverState;
    std::optional<std::string> notice;
    struct Recording {
        LocalRecording::State state = LocalRecording::State::stopped;
        bool micDenied = false;
        bool micSilent = false;
        std::optional<std::string> recordError;
        bool includeSystemAudio = false;
        std::optional<std::string> systemAudioError;
        /// Why the microphone cannot be used, while `micDenied`.
        MicProblem micProblem = MicProblem::unknown;
    };
    std::optional<Recording> recording;
    /// Whether a settings tool for the microphone is installed; without one the menu says which
    /// to install instead of offering an item that would do nothing.
    bool canOpenMicrophoneSettings = true;
    std::optional<std::string> updateAvailable;
    bool updaterAvailable = false;
    /// What the check the user started found, shown under its item.
    std::optional<std::string> updateCheckResult;
    std::size_t pendingReports = 0;
    bool launchAtLogin = false;

    static TrayMenuState of(AppModel& model);
};

/// What the rows do when chosen.
struct TrayMenuActions {
    std::function<void()> showMain, openImport, chooseFiles, checkForUpdates, openSettings,
        openReport, openFeature, quit, pause, startRecording, openMicrophonePrivacy, retryFailed;
    std::function<void(bool)> setLaunchAtLogin, setSystemAudio;
};

/// The rows of the tray menu for one state, top to bottom.
std::vector<MenuRow> trayMenuRows(const TrayMenuState& state, const TrayMenuActions& actions);

/// The tray menu: a `QMenu` rebuilt from the model whenever one of the values it shows changes
/// and each time it opens, under a tray icon showing the model's state; a plain click on the icon
/// pulls the same menu down. Without a tray on the desktop there is no icon; the menu is still
/// kept, the application goes on, and the icon comes when a tray does.
class TrayMenu : public QObject {
    Q_OBJECT

public:
    /// `tray`: the desktop's trays, whose coming puts the icon up; null for no icon at all.
    TrayMenu(AppModel& model, TrayMenuActions actions, QObject* parent = nullptr,
             TrayWatch* tray = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return menu_.get(); }
    /// The menu a plain click on the icon opened last; null before the first.
    QMenu* clickMenu() const { return clickMenu_.get(); }
    /// The tray icon; null without a tray.
    QSystemTrayIcon* tray() const { return tray_; }
    /// The symbol the icon shows now.
    const QString& iconName() const { return iconName_; }

public slots:
    void rebuild();

signals:
    /// The icon was put into a tray that came after the menu was made.
    void trayShown();

private:
    void follow(QObject* source);
    void makeIcon();

    AppModel& model_;
    TrayMenuActions actions_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QMenu> clickMenu_;
    QSystemTrayIcon* tray_ = nullptr;
    QString iconName_;
    int pendingObserver_ = 0;
};

}  // namespace quillmere
