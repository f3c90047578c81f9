/*
 * Keeps the tray menu and its icon in step with the model. Each change runs through `rebuild`,
 * which reads the model into a `TrayMenuState`, turns that into rows with `trayMenuRows` and
 * refills the one `QMenu`. The rows depend only on the state and the actions passed in, so they
 * can be made without a tray or a menu. The icon is optional and may come late; the menu is
 * complete without it.
 */
#include "QuillmereApp/TrayMenu.hpp"

#include <QAction>
#include <QMenu>
#include <QMetaMethod>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/MenuIcon.hpp"
#include "QuillmereApp/Views/ProcessingBar.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"
#include "QuillmereUI/Desktop/TrayWatch.hpp"
#include "QuillmereUI/Widgets/PullDownTrayIcon.hpp"
#include "QuillmereUI/Widgets/TrayPicture.hpp"

namespace quillmere {

namespace {

const QString warning = QStringLiteral("⚠︎ ");

MenuRow status(QString text) { return {MenuRow::Kind::status, std::move(text), false, {}}; }
MenuRow action(QString text, std::function<void()> run) {
    return {MenuRow::Kind::action, std::move(text), false, std::move(run)};
}
MenuRow check(QString text, bool on, std::function<void()> run) {
    return {MenuRow::Kind::check, std::move(text), on, std::move(run)};
}
MenuRow separator() { return {MenuRow::Kind::separator, {}, false, {}}; }
QString text(const std::string& value) { return QString::fromStdString(value); }

// Adds the rows about recording on this computer: state, microphone trouble, the last error, then
// the controls. It writes no separator; the caller puts one before and one after.
void recordSection(const TrayMenuState::Recording& recording, bool canOpenSettings,
                   const TrayMenuActions& actions, std::vector<MenuRow>& rows) {
    using State = LocalRecording::State;
    switch (recording.state) {
    case State::recording:
        rows.push_back(status("● このコンピュータで録音中"));
        break;
    case State::paused:
        rows.push_back(status("このコンピュータの録音: 一時停止中"));
        break;
    case State::stopped:
        rows.push_back(status("このコンピュータでは録音していません"));
        break;
    }
    // A refused microphone wins over a silent one: with both set only the reason for the refusal
    // is shown, since silence would merely follow from it.
    if (recording.micDenied || recording.micSilent) {
        rows.push_back(status(
            recording.micDenied
                ? warning + micProblemText(recording.micProblem)
                : warning + "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれま"
                            "せん）"));
        if (canOpenSettings)
            rows.push_back(action("マイクの設定を開く…", actions.openMicrophonePrivacy));
        else
            rows.push_back(status(text(SystemSettingsLinks::installText("Privacy_Microphone"))));
    }
    if (recording.recordError)
        rows.push_back(status(warning + text(*recording.recordError)));
    // Paused and stopped share one action, `startRecording`; only the wording differs, so that
    // action has to handle resuming as well.
    if (recording.state == State::recording)
        rows.push_back(action("一時停止", actions.pause));
    else
        rows.push_back(action(recording.state == State::paused ? "録音を再開"
                                                               : "このコンピュータで録音を始める…",
                              actions.startRecording));
    const bool system = recording.includeSystemAudio;
    // The row holds its own copies of the callback and of the value shown. Choosing it asks for
    // the opposite of what the user saw: a row drawn as on calls `set(false)`.
    rows.push_back(check("相手の声も録る（オンライン会議など、このコンピュータから出る音）", system,
                         [set = actions.setSystemAudio, system] {
                             // Calling an empty `std::function` throws, so an action that was not
                             // supplied does nothing here.
                             if (set)
                                 set(!system);
                         }));
    if (recording.systemAudioError)
        rows.push_back(status(warning + text(*recording.systemAudioError)));
}

}  // namespace

TrayMenuState TrayMenuState::of(AppModel& model) {
    TrayMenuState state;
    state.startupError = model.startupError();
    state.isProcessing = model.isProcessing();
    state.unfinishedCount = model.unfinishedCount();
    state.failedCount = model.failedCount();
    state.receiveEnabled = model.settings().receiveEnabled;
    state.serverState = model.serverState();
    state.notice = model.browser().notice();
    // Without a recorder in the model this stays empty, and the menu leaves out the whole
    // recording section.
    if (const auto& recording = model.recording())
        state.recording = Recording{recording->state(),
                                    recording->micDenied(),
                                    recording->micSilent(),
                                    recording->recordError(),
                                    recording->includeSystemAudio(),
                                    recording->systemAudioError(),
                                    recording->micProblem()};
    // Looked up only where the item would show.
    if (state.recording && (state.recording->micDenied || state.recording->micSilent))
        state.canOpenMicrophoneSettings = quillmere::canOpenPrivacy("Privacy_Microphone");
    state.updateAvailable = model.updater().updateAvailable();
    state.updaterAvailable = model.updater().isAvailable();
    state.updateCheckResult = model.updater().checkResult();
    state.pendingReports = model.reporter().pending().size();
    state.launchAtLogin = model.launchAtLogin();
    return state;
}

std::vector<MenuRow> trayMenuRows(const TrayMenuState& state, const TrayMenuActions& actions) {
    std::vector<MenuRow> rows;
    // When the data cannot be opened, this one warning replaces the rows on processing, failures
    // and receiving; the rest of the menu is still built.
    if (state.startupError) {
        rows.push_back(status(warning + "データを開けません: " + text(*state.startupError)));
    } else {
        // The failed recordings are not left for the pipeline: they get a row of their own
        // below, with the way to try them again.
        const long long left = std::max<long long>(0, state.unfinishedCount - state.failedCount);
        // With 5 unfinished, 2 of them failed, `left` is 3. The lower bound of 0 keeps a negative
        // number out of the text should the failed count be the larger.
        rows.push_back(status(state.isProcessing ? ProcessingBar::stateText(true, left, 0)
                                                 : QString("待機中")));
        if (state.failedCount > 0) {
            rows.push_back(status(warning + ProcessingBar::failedText(state.failedCount)));
            rows.push_back(action("すべてやり直す", actions.retryFailed));
        }
        if (state.receiveEnabled)
            rows.push_back(status("ほかの機器からの受け取り: " + text(state.serverState)));
    }
    if (state.notice)
        rows.push_back(status(text(*state.notice)));
    if (state.recording) {
        rows.push_back(separator());
        recordSection(*state.recording, state.canOpenMicrophoneSettings, actions, rows);
    }
    rows.push_back(separator());
    rows.push_back(action("Quillmere を開く", actions.showMain));
    rows.push_back(action("取り込みと処理の状況", actions.openImport));
    rows.push_back(action("音声ファイルを取り込む…", actions.chooseFiles));
    rows.push_back(separator());
    // A known new version takes the place of the plain check item; both run the same action. With
    // neither an update nor a working updater there is no item.
    if (state.updateAvailable)
        rows.push_back(action("新しい版 " + text(*state.updateAvailable) + " があります…",
                              actions.checkForUpdates));
    else if (state.updaterAvailable)
        rows.push_back(action("アップデートを確認…", actions.checkForUpdates));
    // Comes after the update item on purpose, as it is the answer to that item.
    if (state.updaterAvailable && state.updateCheckResult)
        rows.push_back(status(text(*state.updateCheckResult)));
    rows.push_back(action("設定…", actions.openSettings));
    rows.push_back(action(state.pendingReports > 0 ? warning + "前回止まったときの記録を送る…"
                                                   : QString("不具合を報告…"),
                          actions.openReport));
    rows.push_back(action("機能をリクエスト…", actions.openFeature));
    const bool login = state.launchAtLogin;
    rows.push_back(check("ログイン時に起動", login, [set = actions.setLaunchAtLogin, login] {
        if (set)
            set(!login);
    }));
    rows.push_back(separator());
    rows.push_back(action("Quillmere を終了", actions.quit));
    return rows;
}

TrayMenu::TrayMenu(AppModel& model, TrayMenuActions actions, QObject* parent, TrayWatch* tray)
    : QObject(parent), model_(model), actions_(std::move(actions)),
      menu_(std::make_unique<QMenu>()) {
    // Refilling just before the menu opens also catches values that changed without a signal or
    // callback.
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayMenu::rebuild);
    follow(&model_);
    follow(&model_.browser());
    if (const auto& recording = model_.recording())
        follow(recording.get());
    // The updater and the reporter are plain objects that report through callbacks.
    model_.updater().onUpdateAvailableChanged = [this] { rebuild(); };
    model_.updater().onCheckResultChanged = [this] { rebuild(); };
    // The returned number is the only handle for taking the observer off again; the destructor
    // needs it.
    pendingObserver_ = model_.reporter().addPendingObserver([this] { rebuild(); });
    // Fills the menu and sets `iconName_` before any icon exists, so both are right even without a
    // tray.
    rebuild();
    if (!tray)
        return;
    // A program started with the session may be up before the panel that holds the tray.
    connect(tray, &TrayWatch::availabilityChanged, this, [this](bool available) {
        // Acts only on the first tray: once `tray_` is set, later comings and goings are left to
        // the icon itself.
        if (!available || tray_)
            return;
        // The icon is made before the signal, so a listener already finds it in `tray()`.
        makeIcon();
        emit trayShown();
    });
    // A tray that is there from the start gets its icon without `trayShown`, which is kept for
    // late ones.
    if (tray->available())
        makeIcon();
}

void TrayMenu::makeIcon() {
    // The icon is a pull-down menu: a plain click opens it as the context click does.
    tray_ = makePullDownTrayIcon(this, "Quillmere", menu_.get(), clickMenu_, [this] {
        return trayMenuRows(TrayMenuState::of(model_), actions_);
    });
    // `rebuild` sets the picture only when `tray_` exists, so the earlier run could not; it has to
    // happen before `show`, or the icon would appear without one.
    rebuild();
    // Once shown, the icon follows a tray that goes and comes back by itself.
    tray_->show();
}

// These callbacks capture `this` and, unlike Qt connections, do not end with the object. They are
// cleared here so that the updater and the reporter do not call into a destroyed menu; the model
// has to outlive it.
TrayMenu::~TrayMenu() {
    model_.updater().onUpdateAvailableChanged = {};
    model_.updater().onCheckResultChanged = {};
    model_.reporter().removePendingObserver(pendingObserver_);
}

// The slot is named by text, so renaming `rebuild` or taking it out of the slots would not be
// caught by the compiler.
void TrayMenu::follow(QObject* source) { followChanges(source, this, "rebuild()"); }

void TrayMenu::rebuild() {
    // The icon is chosen from fewer values than the menu shows; without a recorder the recording
    // part keeps its default.
    MenuIconInputs inputs;
    inputs.startupError = model_.startupError().has_value();
    if (const auto& recording = model_.recording())
        inputs.recording = MenuIconInputs::of(*recording);
    inputs.isProcessing = model_.isProcessing();
    iconName_ =
        QString::fromUtf8(menuIcon(inputs).data(), static_cast<qsizetype>(menuIcon(inputs).size()));
    if (tray_)
        tray_->setIcon(trayPicture(iconName_));

    // Every row is replaced, so pointers to the menu's earlier actions should not be kept across a
    // rebuild.
    fillMenu(*menu_, trayMenuRows(TrayMenuState::of(model_), actions_));
}

}  // namespace quillmere
