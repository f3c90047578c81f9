/*
 * Checks the recording page's labels, buttons and switches against the recorder model, mostly from
 * tables whose cases each get a fresh fixture, model and page. Settings and fakes are filled in
 * first, then make() builds the model, then a RecordingView is built on the fixture's context;
 * later changes come as clicks, model calls or events of the capture engine. After such a change
 * f.drain() lets the page catch up before it is read. Child widgets are found by object name and
 * looked up again after an update, which may add, remove or replace them.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <utility>

#include <gtest/gtest.h>

#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereRecorder/Pages/RecordingView.hpp"
#include "QuillmereRecorder/Shell/MenuContent.hpp"
#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "QuillmereRecorder/WatchCheck.hpp"
#include "QuillmereRecorderTests/Shell/WindowFixture.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {
namespace {

// The warning sign is followed by U+FE0E, which asks for its text form instead of the emoji, and
// by a blank; expected texts have to carry all three.
const std::string warn = "\u26A0\uFE0E ";

/// The state row's words (a plain label, or the text beside the recording symbol).
std::string stateText(const QWidget& view) {
    auto* state = view.findChild<QWidget*>("state");
    if (!state)
        return {};
    // While recording, the state widget is not a label itself but holds the words in a child, so
    // both forms are tried. Anything missing gives an empty string, which fails the comparison
    // instead of crashing.
    if (auto* label = qobject_cast<QLabel*>(state))
        return label->text().toStdString();
    auto* words = state->findChild<QLabel*>("symbolText");
    return words ? words->text().toStdString() : std::string();
}

std::string buttonText(const QWidget& view, const char* name) {
    auto* button = buttonNamed(view, name);
    return button ? button->text().toStdString() : std::string();
}

bool isWarningColoured(const QWidget& view, const char* name) {
    auto* label = view.findChild<QLabel*>(name);
    return label && label->palette().color(QPalette::WindowText) == warningColor();
}

Card library(const std::string& name) {
    Card card;
    card.id = "library-1";
    card.name = name;
    return card;
}

TEST(RecordingViewTests, TheRecordingSectionFollowsConsentStateAndMicrophone) {
    using Setup = std::function<void(WindowFixture&)>;
    // The three hooks run at fixed moments: before ahead of make(), beforeStart inside it, after
    // once the page exists. An empty hook is skipped. The moment matters, as a denied microphone
    // has to be in place when the model starts, while a silent one is reported by the engine
    // later.
    struct Case {
        const char* name;
        bool consent;
        bool paused;
        Setup before;       // before the model exists
        Setup beforeStart;  // after the capture engine exists, before recording starts
        Setup after;
        const char* state;
        const char* control;
        std::string micWarning;
        std::string recordError;
    };
    const auto denied = [](WindowFixture& f) {
        f.harness.mic = RecorderEnvironment::MicAuthorization::denied;
    };
    const auto silent = [](WindowFixture& f) {
        f.harness.capture->onEvent(Recorder::Event::micSilent(true));
    };
    // pause() during recording and a stored pause give different rows: the first reads 一時停止中 and
    // offers to resume, the second 録音していません and offers to start. Without consent the button keeps
    // pointing to the introduction, even while recording.
    const Case cases[] = {
        {"no consent",
         false,
         false,
         {},
         {},
         {},
         "まだ録音していません",
         "はじめに（録音の前に読んでください）…",
         "",
         ""},
        {"no consent while recording",
         false,
         false,
         {},
         {},
         [](WindowFixture& f) { f.model->startRecording(); },
         "録音中",
         "はじめに（録音の前に読んでください）…",
         "",
         ""},
        {"recording", true, false, {}, {}, {}, "録音中", "一時停止", "", ""},
        {"paused",
         true,
         false,
         {},
         {},
         [](WindowFixture& f) { f.model->pause(); },
         "一時停止中",
         "録音を再開",
         "",
         ""},
        {"stopped", true, true, {}, {}, {}, "録音していません", "録音を始める", "", ""},
        {"microphone denied",
         true,
         false,
         denied,
         {},
         {},
         "録音していません",
         "録音を始める",
         warn + "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）",
         ""},
        {"microphone silent",
         true,
         false,
         {},
         {},
         silent,
         "録音中",
         "一時停止",
         warn + "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）",
         ""},
        {"denied wins over silent",
         true,
         false,
         denied,
         {},
         silent,
         "録音していません",
         "録音を始める",
         warn + "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）",
         ""},
        {"start failed",
         true,
         false,
         {},
         [](WindowFixture& f) { f.harness.capture->startError = "入力がありません"; },
         {},
         "録音していません",
         "録音を始める",
         "",
         warn + "録音を始められません: 入力がありません"},
        {"capture failed",
         true,
         false,
         {},
         {},
         [](WindowFixture& f) {
             // The engine's text is shown as it comes, whereas a failed start gets 録音を始められません in
             // front. The event alone leaves the state at recording.
             f.harness.capture->onEvent(Recorder::Event::failed("録音を書けません: 満杯です"));
         },
         "録音中",
         "一時停止",
         "",
         warn + "録音を書けません: 満杯です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        if (c.consent)
            f.harness.settings["recorder_consent"] = "1";
        if (c.paused)
            f.harness.settings["recorder_paused"] = "1";
        if (c.before)
            c.before(f);
        // The callback runs when the capture engine exists but has not been started, so a start
        // error is set here; set later, it would miss the first start.
        f.make([&] {
            if (c.beforeStart)
                c.beforeStart(f);
        });
        // Built before the after hook runs, so those cases also check that an open page follows a
        // change, not only that a new page reads the state.
        RecordingView view(*f.context);
        if (c.after) {
            c.after(f);
            f.drain();
        }
        EXPECT_EQ(stateText(view), c.state);
        // Section one has exactly one button besides the microphone's.
        EXPECT_EQ(buttonText(view, "recordControl"), c.control);
        EXPECT_EQ(labelText(view, "micWarning"), c.micWarning);
        EXPECT_EQ(buttonNamed(view, "openMicrophoneSettings") != nullptr, !c.micWarning.empty());
        EXPECT_EQ(labelText(view, "recordError"), c.recordError);
        if (!c.micWarning.empty()) {
            EXPECT_TRUE(isWarningColoured(view, "micWarning"));
        }
        if (!c.recordError.empty()) {
            EXPECT_TRUE(isWarningColoured(view, "recordError"));
        }
    }
}

TEST(RecordingViewTests, TheMicrophoneLineSaysWhichIsMissingAndWhatToDo) {
    struct Case {
        MicProblem problem;
        std::string text;
    };
    const Case cases[] = {
        {MicProblem::noSoundServer,
         "マイクを使えません: サウンドサーバーにつながりません（PipeWire か PulseAudio "
         "が動いているか確かめるか、ログインし直してください）"},
        {MicProblem::noInputDevice,
         "マイクを使えません: 入力装置がありません（マイクをつなぐか、サウンドの設定で入力装置を"
         "選んでください）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WindowFixture f;
        f.harness.settings["recorder_consent"] = "1";
        f.harness.mic = RecorderEnvironment::MicAuthorization::denied;
        f.micProblem = c.problem;
        f.make();
        ASSERT_TRUE(f.model->micDenied());
        EXPECT_EQ(f.model->micProblem(), c.problem);
        RecordingView view(*f.context);
        EXPECT_EQ(labelText(view, "micWarning"), warn + c.text);
        // The tray menu and the watch alert say the same.
        const auto state = RecorderMenuState::of(*f.model);
        EXPECT_EQ(state.micProblem, c.problem);
        // The facts are filled in by hand, not taken from the model, so this checks the wording of
        // the watch alert on its own. It is the same text without the warning sign.
        WatchCheck::Facts facts;
        facts.micDenied = true;
        facts.micProblem = c.problem;
        EXPECT_EQ(WatchCheck::observe(facts, WatchSettings{}, {}, {}).micProblem,
                  std::optional<std::string>(c.text));
    }
}

TEST(RecordingViewTests, WithoutAMixerTheMicrophoneLineSaysWhichToInstall) {
    for (const bool mixer : {true, false}) {
        SCOPED_TRACE(mixer);
        WindowFixture f;
        f.harness.settings["recorder_consent"] = "1";
        f.harness.mic = RecorderEnvironment::MicAuthorization::denied;
        // canOpenPrivacy answering false stands for a computer without a mixer program. The page
        // then swaps each settings button for a hint with the install command, so exactly one of
        // the two exists in each run.
        if (!mixer)
            f.canOpenPrivacy = [](const std::string&) { return false; };
        f.make();
        RecordingView view(*f.context);
        EXPECT_FALSE(labelText(view, "micWarning").empty());
        EXPECT_EQ(buttonNamed(view, "openMicrophoneSettings") != nullptr, mixer);
        const auto* hint = view.findChild<QLabel*>("microphoneSettingsHint");
        EXPECT_EQ(hint != nullptr, !mixer);
        if (hint) {
            EXPECT_TRUE(hint->text().contains("sudo apt install pavucontrol"));
        }

        // The same for the computer's own sound.
        f.model->setSystemAudio(true);
        // The page is already open here, so the sound section's button or hint has to appear
        // through an update. The button exists only while the system sound is included, hence the
        // assertion before the lookups.
        f.drain();
        ASSERT_TRUE(f.model->includeSystemAudio());
        EXPECT_EQ(buttonNamed(view, "openSystemSoundSettings") != nullptr, mixer);
        const auto* soundHint = view.findChild<QLabel*>("systemSoundSettingsHint");
        EXPECT_EQ(soundHint != nullptr, !mixer);
        if (soundHint) {
            EXPECT_TRUE(soundHint->text().contains("sudo apt install pavucontrol"));
        }
    }
}

TEST(RecordingViewTests, RecordingShowsTheRedRecordSymbol) {
    WindowFixture f;
    f.harness.settings["recorder_consent"] = "1";
    f.make();
    RecordingView view(*f.context);
    auto* symbol = view.findChild<QLabel*>("symbol");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property("symbol").toString().toStdString(), "record.circle");
    auto* words = view.findChild<QLabel*>("symbolText");
    ASSERT_NE(words, nullptr);
    // Limits instead of an exact colour let the shade change a little: (255, 59, 48) passes, while
    // an orange such as (255, 149, 0) fails on its green part.
    const QColor red = words->palette().color(QPalette::WindowText);
    EXPECT_GT(red.red(), 180);
    EXPECT_LT(red.green(), 80);
}

TEST(RecordingViewTests, TheButtonsActThroughTheModel) {
    WindowFixture f;
    f.harness.settings["recorder_consent"] = "1";
    RecorderModel& model = f.make();
    RecordingView view(*f.context);
    ASSERT_EQ(model.state(), RecorderModel::State::recording);

    // One button serves both directions, so it is found under the same name after each click and
    // told apart by its text. The engine's running flag shows that the capture itself stops and
    // starts, not just the model's state.
    buttonNamed(view, "recordControl")->click();
    f.drain();
    EXPECT_EQ(model.state(), RecorderModel::State::paused);
    EXPECT_FALSE(f.harness.capture->running);
    EXPECT_EQ(buttonText(view, "recordControl"), "録音を再開");

    buttonNamed(view, "recordControl")->click();
    f.drain();
    EXPECT_EQ(model.state(), RecorderModel::State::recording);
    EXPECT_TRUE(f.harness.capture->running);
    EXPECT_EQ(buttonText(view, "recordControl"), "一時停止");
    EXPECT_TRUE(f.opened.empty());
}

TEST(RecordingViewTests, WithoutConsentTheButtonOpensTheWelcomeWindowAndActivates) {
    WindowFixture f;
    RecorderModel& model = f.make();
    RecordingView view(*f.context);
    // What is checked below happens within the click, so no drain is needed. The click opens the
    // welcome window and activates once, but gives no consent and starts no recording.
    buttonNamed(view, "recordControl")->click();
    EXPECT_EQ(f.opened, std::vector<QString>{"welcome"});
    EXPECT_EQ(f.activations, 1);
    EXPECT_EQ(model.state(), RecorderModel::State::stopped);
    EXPECT_FALSE(model.consentGiven());
}

TEST(RecordingViewTests, ThePrivacyButtonsOpenTheirSettings) {
    WindowFixture f;
    f.harness.settings["recorder_consent"] = "1";
    f.harness.settings["recorder_system_audio"] = "1";
    f.make();
    // Each button depends on its own condition: the microphone's on a warning, here silence, and
    // the sound's on the stored switch. Both are in place before the page is built.
    f.harness.capture->onEvent(Recorder::Event::micSilent(true));
    f.drain();
    RecordingView view(*f.context);
    ASSERT_NE(buttonNamed(view, "openMicrophoneSettings"), nullptr);
    ASSERT_NE(buttonNamed(view, "openSystemSoundSettings"), nullptr);
    buttonNamed(view, "openMicrophoneSettings")->click();
    buttonNamed(view, "openSystemSoundSettings")->click();
    EXPECT_EQ(f.privacy, (std::vector<std::string>{"Privacy_Microphone", "Privacy_ScreenCapture"}));
}

TEST(RecordingViewTests, TheSystemSoundSectionFollowsTheSwitchAndItsError) {
    struct Case {
        const char* name;
        bool on;
        std::optional<std::string> failure;  // the capture engine's system-audio failure
        std::string error;
        bool privacyButton;
    };
    // The error and the button are independent: an engine failure shows whether the switch is on
    // or off, while the button follows the switch alone.
    const Case cases[] = {
        {"off", false, std::nullopt, "", false},
        {"on", true, std::nullopt, "", true},
        {"off with an error", false, "音の出力が見つかりません", warn + "音の出力が見つかりません",
         false},
        {"on with an error", true, "音の出力が見つかりません", warn + "音の出力が見つかりません",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        f.harness.settings["recorder_consent"] = "1";
        f.harness.settings["recorder_system_audio"] = c.on ? "1" : "0";
        f.make();
        if (c.failure) {
            f.harness.capture->onEvent(Recorder::Event::systemFailed(*c.failure));
            f.drain();
        }
        RecordingView view(*f.context);
        auto* box = view.findChild<QCheckBox*>("systemAudio");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(),
                  "相手の声も録る（オンライン会議など、このコンピュータから出る音）");
        EXPECT_EQ(box->isChecked(), c.on);
        EXPECT_EQ(labelText(view, "systemAudioError"), c.error);
        if (!c.error.empty()) {
            EXPECT_TRUE(isWarningColoured(view, "systemAudioError"));
        }
        EXPECT_EQ(buttonNamed(view, "openSystemSoundSettings") != nullptr, c.privacyButton);
        EXPECT_EQ(quillmere::testing::item(labelTexts(view, "sectionFooter"), 0),
                  "オンライン会議の相手の声など、このコンピュータのスピーカーやイヤホンに流れている"
                  "音も一緒に録ります");
    }
}

TEST(RecordingViewTests, TheSystemSoundSwitchCallsTheModelAndShowsItsOutcome) {
    WindowFixture f;
    f.harness.settings["recorder_consent"] = "1";
    RecorderModel& model = f.make();
    f.harness.capture->systemError = "タップを作れません";
    RecordingView view(*f.context);
    view.findChild<QCheckBox*>("systemAudio")->click();
    f.drain();
    // The switch keeps what the user asked for even though the sound cannot be had: it stays
    // checked and is stored as 1, with the error shown.
    EXPECT_TRUE(model.includeSystemAudio());
    EXPECT_TRUE(view.findChild<QCheckBox*>("systemAudio")->isChecked());
    EXPECT_EQ(labelText(view, "systemAudioError"),
              warn + "このコンピュータから出る音を取れません: タップを作れません");
    EXPECT_EQ(f.harness.stored(model, "recorder_system_audio"), "1");

    f.harness.capture->systemError.reset();
    view.findChild<QCheckBox*>("systemAudio")->click();
    f.drain();
    EXPECT_FALSE(model.includeSystemAudio());
    EXPECT_FALSE(view.findChild<QCheckBox*>("systemAudio")->isChecked());
    EXPECT_EQ(labelText(view, "systemAudioError"), "");
    EXPECT_EQ(buttonNamed(view, "openSystemSoundSettings"), nullptr);
}

TEST(RecordingViewTests, TheSendingSectionSummarisesTheStatus) {
    using Shape = std::function<void(Sender::Status&)>;
    struct Case {
        const char* name;
        Shape shape;
        std::string destination, pending, lastSent, sendError;
    };
    // A fixed time, also given to the harness below, makes the time labels predictable. One minute
    // earlier is written with shortLabel(), three days earlier (3 × 86400 = 259200 seconds) with
    // the full date and time.
    const Date now{1'700'000'000};
    const Date earlierToday = now.adding(-60);
    const Date daysAgo = now.adding(-3 * 86400);
    const auto paired = [](Box::PairingStatus pairing, bool reachable) {
        // The inner function captures copies because it is called after paired() has returned and
        // its parameters are gone.
        return [pairing, reachable](Sender::Status& s) {
            s.library = library("書斎の Quillmere");
            s.libraryStatus = pairing;
            s.reachable = reachable;
        };
    };
    // Being out of reach wins over the pairing: approved and none both read つながりません. The pending
    // number is the total, files included, so 12 with 3 files gives 12件（うちファイル 3件）; without files
    // the bracket is left out.
    const Case cases[] = {
        {"no library", {}, "まだありません", "0件", "まだ", ""},
        {"not registered", paired(Box::PairingStatus::none, true), "書斎の Quillmere（未登録）",
         "0件", "まだ", ""},
        {"requested", paired(Box::PairingStatus::requested, true), "書斎の Quillmere（許可待ち）",
         "0件", "まだ", ""},
        {"approved", paired(Box::PairingStatus::approved, true), "書斎の Quillmere（許可済み）",
         "0件", "まだ", ""},
        {"unreachable whatever the pairing", paired(Box::PairingStatus::approved, false),
         "書斎の Quillmere（つながりません）", "0件", "まだ", ""},
        {"unreachable and unregistered", paired(Box::PairingStatus::none, false),
         "書斎の Quillmere（つながりません）", "0件", "まだ", ""},
        {"pending chunks and files",
         [](Sender::Status& s) {
             s.pending = 12;
             s.pendingFiles = 3;
         },
         "まだありません", "12件（うちファイル 3件）", "まだ", ""},
        {"pending chunks only", [](Sender::Status& s) { s.pending = 7; }, "まだありません", "7件",
         "まだ", ""},
        {"one file", [](Sender::Status& s) { s.pending = 1, s.pendingFiles = 1; }, "まだありません",
         "1件（うちファイル 1件）", "まだ", ""},
        {"sent earlier today", [=](Sender::Status& s) { s.lastSentAt = earlierToday; },
         "まだありません", "0件", shortLabel(earlierToday, now), ""},
        {"sent days ago", [=](Sender::Status& s) { s.lastSentAt = daysAgo; }, "まだありません",
         "0件", Formatters::dateTime(daysAgo), ""},
        {"send error", [](Sender::Status& s) { s.sendError = "送れません: 容量が足りません"; },
         "まだありません", "0件", "まだ", warn + "送れません: 容量が足りません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        f.harness.now = now;
        f.make();
        // The first case has no shape, and calling an empty std::function throws, so a function
        // that does nothing takes its place. The cycle runs before the page is built, which
        // therefore starts from a finished status.
        f.cycle(c.shape ? c.shape : [](Sender::Status&) {});
        RecordingView view(*f.context);
        EXPECT_EQ(labelText(view, "destination"), c.destination);
        EXPECT_EQ(labelText(view, "pending"), c.pending);
        EXPECT_EQ(labelText(view, "lastSent"), c.lastSent);
        EXPECT_EQ(labelText(view, "sendError"), c.sendError);
        if (!c.sendError.empty()) {
            EXPECT_TRUE(isWarningColoured(view, "sendError"));
        }
    }
}

TEST(RecordingViewTests, BeforeTheFirstStatusTheSendingSectionHasNoRows) {
    WindowFixture f;
    // The start-up's first send cycle waits on the sender's executor.
    std::vector<std::function<void()>> held;
    // Holding the sender's work keeps the model without a status until the test runs that work. It
    // must be set before make(), since the first cycle is queued there.
    f.harness.senderExecutor = [&held](std::function<void()> work) {
        held.push_back(std::move(work));
    };
    f.harness.shapeStatus = [](Sender::Status& s) { s.pending = 2; };
    f.make();
    ASSERT_FALSE(f.model->status());
    RecordingView view(*f.context);
    auto* section = view.findChild<QWidget*>("sendingSection");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(labelText(*section, "sectionHeader"), "送り");
    EXPECT_TRUE(section->findChildren<QLabel*>("rowLabel").isEmpty());
    EXPECT_EQ(labelText(view, "destination"), "");

    // The rows come with the first send cycle, on the page already shown.
    ASSERT_FALSE(held.empty());
    // exchange() empties held first and the loop walks the taken list, so work that queues more
    // does not change the list being walked. Anything new would land in held.
    for (auto& work : std::exchange(held, {}))
        work();
    f.drain();
    EXPECT_EQ(labelText(view, "destination"), "まだありません");
    EXPECT_EQ(labelText(view, "pending"), "2件");
    // Looked up again because the update may have replaced the section; the old pointer must not
    // be relied on after the drain.
    section = view.findChild<QWidget*>("sendingSection");
    ASSERT_NE(section, nullptr);
    std::vector<std::string> labels;
    for (auto* label : section->findChildren<QLabel*>("rowLabel"))
        labels.push_back(label->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"送り先", "送り待ち", "最後に送った時刻"}));
}

TEST(RecordingViewTests, TheLoginSwitchShowsWhatTheSystemReportsBack) {
    WindowFixture f;
    RecorderModel& model = f.make();
    RecordingView view(*f.context);
    auto* box = view.findChild<QCheckBox*>("launchAtLogin");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "ログイン時に起動");
    EXPECT_FALSE(box->isChecked());

    box->click();
    f.drain();
    // loginItem is the harness's picture of the system's setting; the box has to agree with it
    // rather than with the click.
    EXPECT_TRUE(f.harness.loginItem);
    EXPECT_TRUE(view.findChild<QCheckBox*>("launchAtLogin")->isChecked());

    // A change the system refuses leaves the switch as the system has it, with the model's
    // notice under the page.
    f.harness.loginItemError = "自動起動のフォルダに書けません";
    // This click asks to switch it off, the refusal leaves it on, and so the box has to return to
    // checked although the click itself cleared it.
    view.findChild<QCheckBox*>("launchAtLogin")->click();
    f.drain();
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_TRUE(view.findChild<QCheckBox*>("launchAtLogin")->isChecked());
    EXPECT_EQ(labelText(view, "notice"),
              "ログイン時の起動を変えられません: 自動起動のフォルダに書けません");
}

TEST(RecordingViewTests, TheNoticeShowsUnderTheSectionsUntilTheModelClearsIt) {
    WindowFixture f;
    RecorderModel& model = f.make();
    RecordingView view(*f.context);
    EXPECT_EQ(view.findChild<QLabel*>("notice"), nullptr);
    model.setNotice(std::string("3件を送り待ちに入れました"));
    f.drain();
    auto* notice = view.findChild<QLabel*>("notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text().toStdString(), "3件を送り待ちに入れました");
    EXPECT_EQ(notice->palette().color(QPalette::WindowText), secondaryColor());

    // The harness's clock is moved by the whole interval, so the notice runs out without real
    // waiting. The label has to be gone from the page, not just hidden.
    f.harness.bootClock->advance(BootClock::noticeInterval);
    f.drain();
    EXPECT_EQ(view.findChild<QLabel*>("notice"), nullptr);
}

}  // namespace
}  // namespace quillmere::testing
