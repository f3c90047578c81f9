#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereUI/Widgets/MenuRows.hpp"

class QMenu;

namespace quillmere {

struct RecorderContext;
class TrayWatch;

/// What the recorder's tray menu shows, read from the model at the moment the menu is built.
struct RecorderMenuState {
    std::optional<std::string> startupError;
    RecorderModel::State state = RecorderModel::State::stopped;
    bool consentGiven = false;
    bool micDenied = false;
    bool micSilent = false;
    MicProblem micProblem = MicProblem::unknown;
    /// Whether a settings tool for the microphone is installed; without one the menu says which
    /// to install instead of offering an item that would do nothing.
    bool canOpenMicrophoneSettings = true;
    std::optional<std::string> recordError;
    bool includeSystemAudio = false;
    /// The same for the sound settings in which the computer's output is chosen.
    bool canOpenSystemSoundSettings = true;
    std::optional<std::string> systemAudioError;
    bool launchAtLogin = false;
    std::optional<std::string> notice;
    std::optional<Sender::Status> status;
    /// Stored crash and hang records of earlier runs awaiting a decision.
    std::size_t pendingReports = 0;
    std::optional<std::string> updateAvailable;
    bool updaterAvailable = false;
    /// What the check the user started found, shown under its item.
    std::optional<std::string> updateCheckResult;
    /// The moment the short dates are told against ("today" shows the time alone).
    Date now;

    static RecorderMenuState of(RecorderModel& model);
};

/// What the rows do when chosen.
struct RecorderMenuActions {
    std::function<void()> openWelcome, pause, startRecording, openMicrophoneSettings,
        openSystemSoundSettings, openPairing, openSendFiles, openConversations, openMirror,
        openNotifications, openMain, openReport, openFeature, checkForUpdates, quit;
    std::function<void(bool)> setSystemAudio, setLaunchAtLogin;
};

/// The rows of the recorder's tray menu for one state, top to bottom: the record, send and
/// mirror sections, the switches, the notice, and the ways into the windows.
std::vector<MenuRow> recorderMenuRows(const RecorderMenuState& state,
                                      const RecorderMenuActions& actions);

/// The recorder's tray menu: a `QMenu` rebuilt from the model whenever one of the values it shows
/// changes and each time it opens, under a tray icon showing the model's state. A plain click on
/// the icon opens the same rows. Without a tray on the desktop there is no icon; the menu is
/// still kept, and the icon comes when a tray does.
class MenuContent : public QObject {
    Q_OBJECT

public:
    /// `tray`: the desktop's trays, whose coming puts the icon up; null for no icon at all.
    explicit MenuContent(RecorderContext& context, QObject* parent = nullptr,
                         TrayWatch* tray = nullptr);
    ~MenuContent() override;

    /// The rows for the model's state now.
    std::vector<MenuRow> rows() const;
    QMenu* menu() const { return menu_.get(); }
    /// The menu a plain click on the icon opened last; null before the first.
    QMenu* clickMenu() const { return clickMenu_.get(); }
    /// The tray icon; null without a tray.
    QSystemTrayIcon* tray() const { return tray_; }
    /// The symbol the icon shows now (`RecorderModel::menuIcon`).
    const QString& iconName() const { return iconName_; }
    /// The actions the rows run, made from the context.
    const RecorderMenuActions& actions() const { return actions_; }

public slots:
    void rebuild();

signals:
    /// The icon was put into a tray that came after the menu was made.
    void trayShown();

private:
    void makeIcon();

    RecorderContext& context_;
    RecorderMenuActions actions_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QMenu> clickMenu_;
    QSystemTrayIcon* tray_ = nullptr;
    QString iconName_;
    int pendingObserver_ = 0;
};

}  // namespace quillmere
