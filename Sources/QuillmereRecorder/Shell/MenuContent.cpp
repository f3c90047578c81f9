/*
 * Turns the recorder model's state into the rows of its tray menu and keeps a menu and a tray icon
 * in step with it. Each rebuild copies the model's values into a RecorderMenuState,
 * recorderMenuRows combines that copy with the action callbacks into rows, and fillMenu puts them
 * into the menu; a click on the icon asks for rows in the same way. Row building never reaches for
 * the model itself. The callbacks are made once, in the constructor, and refer to the context and
 * its model, so both must outlive MenuContent, whose destructor still uses the model.
 */
#include "QuillmereRecorder/Shell/MenuContent.hpp"

#include <QMenu>
#include <QSystemTrayIcon>

#include <utility>

#include "QuillmereRecorder/Shell/DestinationText.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"
#include "QuillmereUI/Desktop/TrayWatch.hpp"
#include "QuillmereUI/Widgets/PullDownTrayIcon.hpp"
#include "QuillmereUI/Widgets/TrayPicture.hpp"

namespace quillmere {

namespace {

// The second character is a variation selector that asks for the plain text form of the sign
// instead of the colour emoji. The trailing space parts it from the message that follows.
const QString warning = QStringLiteral(u"\u26A0\uFE0E ");

MenuRow status(QString text) { return {MenuRow::Kind::status, std::move(text), false, {}}; }
MenuRow action(QString text, std::function<void()> run) {
    return {MenuRow::Kind::action, std::move(text), false, std::move(run)};
}
// The row keeps the value it was built with: one built with on = false asks for true every time it
// is run, until a rebuild replaces it.
MenuRow check(QString text, bool on, std::function<void(bool)> set) {
    // Choosing the item asks for the opposite of what it shows; the mark then follows the model.
    return {MenuRow::Kind::check, std::move(text), on, [set = std::move(set), on] {
                if (set)
                    set(!on);
            }};
}
MenuRow separator() { return {MenuRow::Kind::separator, {}, false, {}}; }
// The string is read as UTF-8.
QString text(const std::string& value) { return QString::fromStdString(value); }
QString number(std::int64_t value) { return QString::number(value); }

void recordSection(const RecorderMenuState& state, const RecorderMenuActions& actions,
                   std::vector<MenuRow>& rows) {
    using State = RecorderModel::State;
    switch (state.state) {
    case State::recording:
        rows.push_back(status("● 録音中"));
        break;
    case State::paused:
        rows.push_back(status("一時停止中"));
        break;
    case State::stopped:
        rows.push_back(status(state.consentGiven ? "録音していません" : "まだ録音していません"));
        break;
    }
    // A refused microphone explains a silent one, so only the refusal is shown.
    if (state.micDenied || state.micSilent) {
        rows.push_back(status(
            state.micDenied
                ? warning + micProblemText(state.micProblem)
                : warning + "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれま"
                            "せん）"));
        if (state.canOpenMicrophoneSettings)
            rows.push_back(action("マイクの設定を開く…", actions.openMicrophoneSettings));
        else
            rows.push_back(status(text(SystemSettingsLinks::installText("Privacy_Microphone"))));
    }
    if (state.recordError)
        rows.push_back(status(warning + text(*state.recordError)));
    // Consent is looked at before the state, so until it is given the welcome item stands where
    // pause, resume or start would be. Resuming and starting differ only in their label and run
    // the same action.
    if (!state.consentGiven)
        rows.push_back(action("はじめに（録音の前に読んでください）…", actions.openWelcome));
    else if (state.state == State::recording)
        rows.push_back(action("一時停止", actions.pause));
    else
        rows.push_back(action(state.state == State::paused ? "録音を再開" : "録音を始める",
                              actions.startRecording));
}

QString destinationLine(const Sender::Status& status) {
    // Without a library there is no name to show, and its state is left out too. An approved
    // library called A gives "送り先: A（許可済み）".
    if (!status.library)
        return "送り先がまだありません";
    return "送り先: " + text(status.library->name) + "（" + text(destinationWord(status)) + "）";
}

void sendSection(const RecorderMenuState& state, const RecorderMenuActions& actions,
                 std::vector<MenuRow>& rows) {
    // Without a status the lines about the queue are left out, but the two items below are still
    // offered, so a library can be registered from here.
    if (const auto& s = state.status) {
        rows.push_back(status(destinationLine(*s)));
        QString queue = "送り待ち " + number(s->pending) + "件";
        // The files are shown as a part of the pending count, not added to it: 5 pending with 2
        // files reads "送り待ち 5件（うちファイル 2件）".
        if (s->pendingFiles >= 1)
            queue += "（うちファイル " + number(s->pendingFiles) + "件）";
        queue += "・Quillmere がまだ取り込んでいない " + number(s->outgoing.waiting) + "件";
        rows.push_back(status(queue));
        // Both arms are made a QString so that the conditional has one type.
        rows.push_back(status(
            "最後に送った時刻: " +
            (s->lastSentAt ? text(shortLabel(*s->lastSentAt, state.now)) : QString("まだ"))));
        if (s->sendError)
            rows.push_back(status(warning + text(*s->sendError)));
    }
    rows.push_back(action("登録と送り先…", actions.openPairing));
    rows.push_back(action("ファイルを送る…", actions.openSendFiles));
}

void mirrorSection(const RecorderMenuState& state, const RecorderMenuActions& actions,
                   std::vector<MenuRow>& rows) {
    const auto& s = state.status;
    // A mirror that exists but has never received anything counts as nothing arrived, since there
    // would be no date to show. The library may be missing even when conversations are there,
    // hence the fallback name.
    if (s && s->mirror && s->mirror->receivedAt) {
        const QString library = s->library ? text(s->library->name) : QString("Quillmere");
        rows.push_back(status(library + " の会話: " + number(s->mirror->conversations) +
                              "件（最後に届いた " +
                              text(shortLabel(*s->mirror->receivedAt, state.now)) + "）"));
    } else {
        rows.push_back(status("会話はまだ届いていません"));
    }
    rows.push_back(action("会話を開く…", actions.openConversations));
    rows.push_back(action("会話と AI 連携…", actions.openMirror));
}

}  // namespace

// Everything is copied at one moment, so the rows of one menu agree with each other. Without a
// reporter or an updater their fields keep the defaults, 0 reports and no update item.
RecorderMenuState RecorderMenuState::of(RecorderModel& model) {
    RecorderMenuState state;
    state.startupError = model.startupError();
    state.state = model.state();
    state.consentGiven = model.consentGiven();
    state.micDenied = model.micDenied();
    state.micProblem = model.micProblem();
    state.micSilent = model.micSilent();
    // The desktop is asked only when an item would be offered: a program installed meanwhile
    // shows its item the next time the menu is built.
    const auto& canOpen = model.environment().canOpenPrivacy;
    // When the environment has no such function the flag keeps its default of true, and the item
    // is offered rather than the text about installing a tool.
    if ((state.micDenied || state.micSilent) && canOpen)
        state.canOpenMicrophoneSettings = canOpen("Privacy_Microphone");
    state.recordError = model.recordError();
    state.includeSystemAudio = model.includeSystemAudio();
    if (state.includeSystemAudio && canOpen)
        state.canOpenSystemSoundSettings = canOpen("Privacy_ScreenCapture");
    state.systemAudioError = model.systemAudioError();
    state.launchAtLogin = model.launchAtLogin();
    state.notice = model.notice();
    state.status = model.status();
    if (ProblemReporter* reporter = model.reporter())
        state.pendingReports = reporter->pending().size();
    if (AppUpdater* updater = model.updater()) {
        state.updateAvailable = updater->updateAvailable();
        state.updaterAvailable = updater->isAvailable();
        state.updateCheckResult = updater->checkResult();
    }
    // The environment's clock comes first, so the short dates are told against the same time the
    // model uses; the system time serves only when no clock is set.
    state.now = model.environment().clock ? model.environment().clock() : Date::now();
    return state;
}

std::vector<MenuRow> recorderMenuRows(const RecorderMenuState& state,
                                      const RecorderMenuActions& actions) {
    std::vector<MenuRow> rows;
    // After a failed start the error takes the place of the three sections and the switches. The
    // rows further down stay, so the user can still open the window, report the problem and quit.
    if (state.startupError) {
        rows.push_back(status(text(*state.startupError)));
    } else {
        recordSection(state, actions, rows);
        rows.push_back(separator());
        sendSection(state, actions, rows);
        rows.push_back(separator());
        mirrorSection(state, actions, rows);
        rows.push_back(separator());
        rows.push_back(check("相手の声も録る（オンライン会議など、このコンピュータから出る音）",
                             state.includeSystemAudio, actions.setSystemAudio));
        if (state.systemAudioError)
            rows.push_back(status(warning + text(*state.systemAudioError)));
        // Help with the other side's sound is shown only while the switch is on.
        if (state.includeSystemAudio) {
            if (state.canOpenSystemSoundSettings)
                rows.push_back(action("相手の音が入らないとき: サウンドの設定を開く…",
                                      actions.openSystemSoundSettings));
            else
                rows.push_back(
                    status(text(SystemSettingsLinks::installText("Privacy_ScreenCapture"))));
        }
        rows.push_back(check("ログイン時に起動", state.launchAtLogin, actions.setLaunchAtLogin));
        rows.push_back(action("通知の設定…", actions.openNotifications));
    }
    if (state.notice)
        rows.push_back(status(text(*state.notice)));
    rows.push_back(separator());
    rows.push_back(action("Quillmere Recorder を開く…", actions.openMain));
    // Both labels open the same report window; records left from earlier runs only change the
    // wording and add the warning sign.
    rows.push_back(action(state.pendingReports > 0 ? warning + "前回止まったときの記録を送る…"
                                                   : QString("不具合を報告…"),
                          actions.openReport));
    rows.push_back(action("機能をリクエスト…", actions.openFeature));
    // A version already found wins over the plain check item, so at most one of the two is shown.
    // Both run the same action.
    if (state.updateAvailable)
        rows.push_back(action("新しい版 " + text(*state.updateAvailable) + " があります…",
                              actions.checkForUpdates));
    else if (state.updaterAvailable)
        rows.push_back(action("アップデートを確認…", actions.checkForUpdates));
    if (state.updaterAvailable && state.updateCheckResult)
        rows.push_back(status(text(*state.updateCheckResult)));
    MenuRow quit = action("Quillmere Recorder を終了", actions.quit);
    quit.shortcut = "Ctrl+Q";
    rows.push_back(std::move(quit));
    return rows;
}

namespace {

// The returned functions outlive this call. They hold references to the context and the model but
// their own copies of window names and anchors, and they test the optional hooks when run, so a
// hook set later still takes effect.
RecorderMenuActions actionsFor(RecorderContext& context) {
    RecorderModel& model = context.model;
    auto window = [&context](const char* id) {
        return [&context, id = QString(id)] {
            if (context.openWindow)
                context.openWindow(id);
            // This comes after the opening because RecorderApp's hook raises the last window in
            // its registry, which has to hold the new one by then.
            if (context.activate)
                context.activate();
        };
    };
    auto page = [&context](RecorderPage target) {
        return [&context, target] { context.openPage(target); };
    };
    auto privacy = [&model](const char* anchor) {
        return [&model, anchor = std::string(anchor)] {
            if (model.environment().openPrivacy)
                model.environment().openPrivacy(anchor);
        };
    };
    RecorderMenuActions actions;
    actions.openWelcome = window("welcome");
    actions.pause = [&model] { model.pause(); };
    actions.startRecording = [&model] { model.startRecording(); };
    actions.openMicrophoneSettings = privacy("Privacy_Microphone");
    actions.openSystemSoundSettings = privacy("Privacy_ScreenCapture");
    actions.openPairing = page(RecorderPage::pairing);
    actions.openSendFiles = page(RecorderPage::sendFiles);
    actions.openConversations = window("conversations");
    actions.openMirror = page(RecorderPage::mirror);
    actions.openNotifications = page(RecorderPage::notifications);
    // The main window opens on the page last chosen, the recording page when none was.
    actions.openMain = [&model, main = window("main")] {
        // The page is set before the window opens, so that a window made now finds one chosen.
        if (!model.page())
            model.setPage(RecorderPage::recording);
        main();
    };
    actions.openReport = window("report");
    actions.openFeature = window("feature");
    actions.checkForUpdates = [&model, &context] {
        if (AppUpdater* updater = model.updater())
            updater->checkForUpdates();
        else if (context.activate)
            context.activate();
    };
    actions.quit = [&context] {
        if (context.quit)
            context.quit();
    };
    actions.setSystemAudio = [&model](bool on) { model.setSystemAudio(on); };
    actions.setLaunchAtLogin = [&model](bool on) { model.setLaunchAtLogin(on); };
    return actions;
}

}  // namespace

MenuContent::MenuContent(RecorderContext& context, QObject* parent, TrayWatch* tray)
    : QObject(parent), context_(context), actions_(actionsFor(context)),
      menu_(std::make_unique<QMenu>()) {
    RecorderModel& model = context_.model;
    // Some of what the menu shows, such as the time behind the short dates, changes without any
    // signal from the model, so the rows are made anew at each opening.
    connect(menu_.get(), &QMenu::aboutToShow, this, &MenuContent::rebuild);
    // The slot is given by name in a string, so renaming rebuild means changing this text as well.
    followChanges(&model, this, "rebuild()");
    // The updater and the reporter are plain objects that report through callbacks.
    if (AppUpdater* updater = model.updater()) {
        // These are single callbacks that are assigned, not added to a list, and they capture this
        // object, which is why the destructor empties them.
        updater->onUpdateAvailableChanged = [this] { rebuild(); };
        updater->onCheckResultChanged = [this] { rebuild(); };
    }
    if (ProblemReporter* reporter = model.reporter())
        pendingObserver_ = reporter->addPendingObserver([this] { rebuild(); });
    // The menu is filled before the tray is considered, so it is complete even when no icon is
    // ever made.
    rebuild();
    if (!tray)
        return;
    // A recorder started with the session may be up before the panel that holds the tray.
    connect(tray, &TrayWatch::availabilityChanged, this, [this](bool available) {
        // Only the first arrival makes an icon. A tray that leaves is ignored, and the icon
        // already made is kept for its return.
        if (!available || tray_)
            return;
        makeIcon();
        emit trayShown();
    });
    if (tray->available())
        makeIcon();
}

void MenuContent::makeIcon() {
    // The menu is the recorder's dashboard: a plain click shows it too.
    tray_ = makePullDownTrayIcon(this, "Quillmere Recorder", menu_.get(), clickMenu_,
                                 [this] { return rows(); });
    // The earlier rebuild had no icon to paint, so this one gives the new icon its picture before
    // it is shown.
    rebuild();
    // Once shown, the icon follows a tray that goes and comes back by itself.
    tray_->show();
}

// The updater and the reporter belong to the model and may outlive this object, so the callbacks
// that point here are taken back first.
MenuContent::~MenuContent() {
    RecorderModel& model = context_.model;
    if (AppUpdater* updater = model.updater()) {
        updater->onUpdateAvailableChanged = {};
        updater->onCheckResultChanged = {};
    }
    if (ProblemReporter* reporter = model.reporter())
        reporter->removePendingObserver(pendingObserver_);
}

std::vector<MenuRow> MenuContent::rows() const {
    return recorderMenuRows(RecorderMenuState::of(context_.model), actions_);
}

void MenuContent::rebuild() {
    const QString icon = QString::fromStdString(context_.model.menuIcon());
    // The picture is set only when its name changes or the icon has none yet. The constructor's
    // rebuild stores the name without a tray; when makeIcon rebuilds, the name is the same, and
    // the empty icon is what makes the picture get set.
    if (icon != iconName_ || (tray_ && tray_->icon().isNull())) {
        iconName_ = icon;
        if (tray_)
            tray_->setIcon(trayPicture(iconName_));
    }
    // The same QMenu is refilled rather than replaced, so the pointer handed to the tray icon and
    // returned by menu() stays valid.
    fillMenu(*menu_, rows());
}

}  // namespace quillmere
