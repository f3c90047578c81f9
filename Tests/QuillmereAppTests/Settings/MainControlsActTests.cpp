// Every control the main application offers acts, with or without a program that opens the
// sound settings: the tray, the main window's menus, toolbar and the conversation list's menu,
// and every settings page. The main application shows no desktop notifications, so the
// notification service changes none of its controls. A control that would do nothing is not
// offered, a disabled one comes with what says why, and no advice names a control that is not
// shown.

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QToolBar>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/AISettingsPage.hpp"
#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"
#include "QuillmereApp/Settings/GeneralSettingsPage.hpp"
#include "QuillmereApp/Settings/ImportingSettingsPage.hpp"
#include "QuillmereApp/Settings/RecordingSettingsPage.hpp"
#include "QuillmereApp/Settings/RetentionSettingsPage.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereApp/Settings/SpeakersSettingsPage.hpp"
#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"
#include "QuillmereApp/TrayMenu.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereAppTests/Settings/RecordingFixture.hpp"
#include "QuillmereAppTests/Shell/ShellFixture.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/ConversationList.hpp"
#include "QuillmereUI/Widgets/ButtonAccessible.hpp"
#include "QuillmereUITests/Support/DialogAnswerer.hpp"
#include "Support/Checked.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"
#include "Support/VoiceRows.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// The control names an advice quotes: 「…」 around a name that ends in "…".
std::vector<std::string> quotedControls(const QString& text) {
    static const QRegularExpression quoted(QStringLiteral(u"「([^「」]+…)」"));
    std::vector<std::string> names;
    auto matches = quoted.globalMatch(text);
    while (matches.hasNext())
        names.push_back(matches.next().captured(1).toStdString());
    return names;
}

/// A `PATH` that holds a sound-settings program or none, the way the desktop is probed for one.
struct SoundTool {
    TempDir dir{"quillmere-path"};
    std::optional<ScopedEnv> path;
    explicit SoundTool(bool installed) {
        if (installed) {
            const fs::path program = dir / "pavucontrol";
            std::ofstream(program) << "#!/bin/sh\nexit 0\n";
            fs::permissions(program, fs::perms::owner_all);
        }
        path.emplace("PATH", dir.path().c_str());
    }
};

/// What a tray or menu item can change that the user sees: a window, the chooser, a setting, a
/// line, a web page.
struct ShellSeen {
    std::multiset<std::string> windows;  // a second main window is a change too
    std::vector<std::string> dialogs;    // the questions asked (the recording's consent)
    int choosers = 0;
    int voiceMemos = 0;                       // imports from the voice memos asked for
    std::vector<std::int64_t> retranscribed;  // conversations handed back to the pipeline
    std::string clipboard;
    std::optional<std::int64_t> selection;
    AppSettings settings;
    std::optional<std::string> notice;
    std::optional<std::string> updateCheck;
    bool launchAtLogin = false;
    bool systemAudio = false;       // the recording of this computer's sound
    std::vector<std::string> urls;  // the web pages handed to the browser
    bool operator==(const ShellSeen&) const = default;
};

struct TrayShell {
    ShellFixture shell;
    int choosers = 0;
    int voiceMemos = 0;
    std::vector<std::string> dialogs;
    std::vector<std::string> copied;
    /// The application's login item, never the user's autostart folder.
    bool loginItem = false;
    /// Where "感想を送る…" leads; none: the item is absent.
    static constexpr const char* feedbackLink = "https://feedback.example/quillmere";
    explicit TrayShell(bool tray = true) {
        shell.options.feedbackLink = feedbackLink;
        shell.model.environment.loginItemEnabled = [this] { return loginItem; };
        shell.model.environment.setLoginItemEnabled = [this](bool on) { loginItem = on; };
        shell.options.tray = tray;
        shell.options.hooks.chooseFiles = [this](AppModel&, QWidget*) { ++choosers; };
        shell.options.hooks.importVoiceMemos = [this](AppModel&) { ++voiceMemos; };
        shell.model.environment.browser.copyText = [this](const std::string& text) {
            copied.push_back(text);
        };
        shell.make();
    }
    QuillmereApp& app() { return *shell.app; }
    ShellSeen seen() {
        ShellSeen s;
        for (QWidget* window : app().windows().windows())
            if (window->isVisible())
                s.windows.insert(window->objectName().toStdString());
        s.dialogs = dialogs;
        s.choosers = choosers;
        s.voiceMemos = voiceMemos;
        s.retranscribed = shell.model.pipeline->retranscribed;
        if (!copied.empty())
            s.clipboard = copied.back();
        s.selection = app().model().browser().selection();
        s.settings = app().model().settings();
        s.notice = app().model().browser().notice();
        s.updateCheck = app().model().updater().checkResult();
        s.launchAtLogin = app().model().launchAtLogin();
        if (const auto& recording = app().model().recording())
            s.systemAudio = recording->includeSystemAudio();
        s.urls = shell.model.openedURLs;
        return s;
    }
};

TEST(MainControlsActTests, EveryTrayItemActs) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "sound tool" : "no sound tool");
        SoundTool tool(installed);
        std::vector<QString> items;
        {
            TrayShell t;
            ASSERT_NE(t.app().trayMenu(), nullptr);
            t.app().trayMenu()->rebuild();
            std::set<std::string> offered;
            for (QAction* action : t.app().trayMenu()->menu()->actions())
                if (!action->isSeparator() && action->isEnabled()) {
                    offered.insert(action->text().toStdString());
                    // Quitting ends the process, which a test inside it cannot watch; the
                    // program tests quit the real one.
                    if (action->text() != "Quillmere を終了")
                        items.push_back(action->text());
                }
            ASSERT_FALSE(items.empty());
            for (QAction* action : t.app().trayMenu()->menu()->actions())
                for (const auto& name : quotedControls(action->text()))
                    EXPECT_TRUE(offered.contains(name)) << action->text().toStdString();
        }
        for (const QString& item : items) {
            SCOPED_TRACE(item.toStdString());
            TrayShell t;
            t.app().trayMenu()->rebuild();
            QAction* target = nullptr;
            for (QAction* action : t.app().trayMenu()->menu()->actions())
                if (action->text() == item)
                    target = action;
            ASSERT_NE(target, nullptr);
            const ShellSeen before = t.seen();
            {
                DialogAnswerer answerer(t.dialogs);
                target->trigger();
                t.shell.settle();
            }
            EXPECT_NE(t.seen(), before) << "the item changed nothing";
        }
    }
}

/// The main window over a library with conversations, more than its list has room for.
struct MainWindowShell : TrayShell {
    MainWindowShell() : TrayShell(false) {
        for (int i = 0; i < 25; ++i) {
            ConversationRow row;
            row.startedAt = Date(1'765'000'000 + 3600.0 * i);
            row.title = "打ち合わせ " + std::to_string(i + 1);
            const auto id = addConversation(shell.model.library.store(), row);
            addLine(shell.model.library.store(), id, "whisper", 0, 4, "おはようございます");
        }
        app().model().reloadAll();
        window = qobject_cast<ContentView*>(app().windows().showMain());
        shell.settle();
    }
    ContentView* window = nullptr;
};

/// The enabled actions of a menu bar, a toolbar or a menu: their texts, in order, the menus of
/// a bar looked into.
std::vector<QString> enabledActions(const QList<QAction*>& actions) {
    std::vector<QString> texts;
    for (QAction* action : actions) {
        // A toolbar's embedded field is an action without a text of its own: it is no item.
        if (action->isSeparator() || !action->isEnabled() || !action->isVisible() ||
            (action->text().isEmpty() && !action->menu()))
            continue;
        if (QMenu* menu = action->menu()) {
            const auto inner = enabledActions(menu->actions());
            texts.insert(texts.end(), inner.begin(), inner.end());
        } else if (action->text() != "Quillmere を終了") {
            // Quitting ends the process, which a test inside it cannot watch; the program
            // tests quit the real one.
            texts.push_back(action->text());
        }
    }
    return texts;
}

QAction* actionNamed(const QList<QAction*>& actions, const QString& text) {
    for (QAction* action : actions) {
        if (action->menu())
            if (QAction* inner = actionNamed(action->menu()->actions(), text))
                return inner;
        if (!action->menu() && action->text() == text)
            return action;
    }
    return nullptr;
}

/// Where the main window offers actions: its menu bar, its toolbar and the menu of a row of
/// its conversation list.
struct ActionPlace {
    const char* name;
    std::function<QList<QAction*>(MainWindowShell&)> actions;
};
const ActionPlace actionPlaces[] = {
    {"menu bar", [](MainWindowShell& m) { return m.window->menuBar()->actions(); }},
    {"toolbar", [](MainWindowShell& m) { return m.window->toolbar()->actions(); }},
    {"conversation list's menu",
     [](MainWindowShell& m) {
         auto& browser = m.app().model().browser();
         return m.window->browserView()->list()->menu(item(browser.conversations(), 0))->actions();
     }},
};

TEST(MainControlsActTests, EveryItemOfTheMainWindowsMenusAndToolbarActs) {
    for (const bool installed : {true, false})
        for (const auto& place : actionPlaces) {
            SCOPED_TRACE(std::string(installed ? "sound tool, " : "no sound tool, ") + place.name);
            SoundTool tool(installed);
            std::vector<QString> items;
            {
                MainWindowShell m;
                ASSERT_NE(m.window, nullptr);
                ASSERT_FALSE(m.app().model().browser().conversations().empty());
                items = enabledActions(place.actions(m));
            }
            ASSERT_FALSE(items.empty());
            // The feedback item opens its page through the model's browser, which the table sees.
            if (std::string(place.name) == "menu bar") {
                EXPECT_NE(std::find(items.begin(), items.end(), QString("感想を送る…")),
                          items.end());
            }
            for (const QString& item : items) {
                SCOPED_TRACE(item.toStdString());
                MainWindowShell m;
                QAction* target = actionNamed(place.actions(m), item);
                ASSERT_NE(target, nullptr);
                const ShellSeen before = m.seen();
                {
                    DialogAnswerer answerer(m.dialogs);
                    target->trigger();
                    m.shell.settle();
                }
                EXPECT_NE(m.seen(), before) << "the item changed nothing";
            }
        }
}

/// The microphone of this computer went silent: the tray offers its settings only where a
/// program opens them, and says what to install where none does.
TEST(MainControlsActTests, TheSilentMicrophonesTrayItemIsOfferedOnlyWhereItCanAct) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "sound tool" : "no sound tool");
        SoundTool tool(installed);
        RecordingFixture f;
        f.library.store().setSettingValue(LocalRecording::consentKey, "1");
        f.library.store().setSettingValue(LocalRecording::onKey, "1");
        auto& model = f.make();
        f.speakSilence(11);
        ASSERT_TRUE(model.recording()->micSilent());
        bool offered = false, hint = false;
        for (const auto& row : trayMenuRows(TrayMenuState::of(model), {})) {
            offered = offered || row.text == "マイクの設定を開く…";
            hint = hint || row.text.contains("sudo apt install pavucontrol");
        }
        EXPECT_EQ(offered, installed);
        EXPECT_EQ(hint, !installed);
    }
}

/// What a control of a settings page can change: a program started, a folder shown, a web
/// page or a file panel asked for, the clipboard, the library's name, the settings, the
/// recording, the page's lines and a question asked.
struct PageSeen {
    std::vector<std::vector<std::string>> launched;
    std::vector<QString> revealed;
    std::vector<QUrl> opened;
    std::vector<std::string> urls;
    std::vector<std::string> panels;
    std::vector<std::string> copied;
    std::vector<std::string> renamed;
    std::vector<std::string> dialogs;
    std::vector<fs::path> played;  // the audio files the players opened
    int saves = 0;
    AppSettings settings;
    bool launchAtLogin = false;
    LocalRecording::State state = LocalRecording::State::stopped;
    bool systemAudio = false;
    std::vector<std::string> texts;
    bool operator==(const PageSeen&) const = default;
};

/// A recording whose microphone went silent, on a library with settings services and a desktop
/// of the test's own: web pages and file panels are noted, never opened.
struct SilentRecording {
    RecordingFixture f;
    AppModel* model = nullptr;
    std::vector<std::string> urls;
    std::vector<std::string> panels;
    std::vector<std::string> dialogs;
    bool loginItem = false;
    /// Voices written straight into the library, when a scene writes some.
    std::optional<VoiceRows> voices;
    explicit SilentRecording(bool installed) {
        f.environment.loginItemEnabled = [this] { return loginItem; };
        f.environment.setLoginItemEnabled = [this](bool on) { loginItem = on; };
        f.installedPrograms =
            installed ? std::vector<std::string>{"pavucontrol"} : std::vector<std::string>{};
        f.environment.openURL = [this](const std::string& url) { urls.push_back(url); };
        f.environment.chooser.files = [this](const std::string& message) {
            panels.push_back(message);
            return std::optional<std::vector<fs::path>>();
        };
        f.environment.chooser.folder = [this](const std::string& message) {
            panels.push_back(message);
            return std::optional<fs::path>();
        };
        f.library.store().setSettingValue(LocalRecording::consentKey, "1");
        f.library.store().setSettingValue(LocalRecording::onKey, "1");
        model = &f.make();
        f.speakSilence(11);
        model->recording()->setSystemAudio(true);
        f.drain();
    }
    PageSeen seen(const QWidget& page) const {
        PageSeen s{f.launched,
                   f.revealed,
                   f.opened,
                   urls,
                   panels,
                   f.copied,
                   f.renamed,
                   dialogs,
                   f.players->opened(),
                   f.saves,
                   model->settings(),
                   model->launchAtLogin(),
                   model->recording()->state(),
                   model->recording()->includeSystemAudio(),
                   shownTexts(page)};
        return s;
    }
};

using MakeSettingsPage = std::function<std::unique_ptr<QWidget>(SilentRecording&)>;

/// The state a settings page is looked at in: what the library holds before the page is made,
/// and what changes in it behind the shown page (which a reload then shows).
struct SettingsScene {
    std::function<void(SilentRecording&)> before;
    std::function<void(SilentRecording&)> behind;
};

/// The option of a group that is chosen already: choosing it again is no act.
bool isChosenOption(const QAbstractButton& button) {
    return button.isCheckable() && button.autoExclusive() && button.isChecked();
}

/// Whether a button shown and enabled under `root` starts with `text`.
bool offersButton(const QWidget& root, const QString& text) {
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>())
        if (button->isVisible() && button->isEnabled() && button->text().startsWith(text))
            return true;
    return false;
}

/// The controls the settings pages show disabled, each with what tells the user why.
struct DisabledReason {
    const char* control;  // the button's object name
    std::function<bool(const QAbstractButton& button, const QWidget& page)> shown;
};
const DisabledReason disabledReasons[] = {
    // An engine not yet on this computer: its row offers the download.
    {"engineSwitch",
     [](const QAbstractButton& button, const QWidget&) {
         const QWidget* row = button.parentWidget();
         while (row && !row->objectName().startsWith("engine."))
             row = row->parentWidget();
         return row && offersButton(*row, "ダウンロード");
     }},
    // Renaming waits for a name other than the current one in the field beside it; on a
    // library opened read-only the page says why no name can be taken.
    {"rename",
     [](const QAbstractButton&, const QWidget& page) {
         const auto* field = page.findChild<QLineEdit*>("libraryName");
         const auto* why = page.findChild<QLabel*>("renameRefusal");
         return (field && field->isVisible() && field->isEnabled()) ||
                (why && why->isVisible() && !why->text().isEmpty());
     }},
    // The switch's own text says why it cannot be used.
    {"automaticUpdates", [](const QAbstractButton& button,
                            const QWidget&) { return button.text().contains("使えません"); }},
    // The sources follow the switch that lets AI tools read at all, which is off.
    // Or every source is allowed already, and the source switches below narrow the choice.
    {"allSources",
     [](const QAbstractButton& button, const QWidget& page) {
         const auto* on = page.findChild<QAbstractButton*>("aiEnabled");
         if (on && on->isVisible() && on->isEnabled() && !on->isChecked())
             return true;
         const auto* source = page.findChild<QAbstractButton*>("source");
         return button.isChecked() && !button.toolTip().isEmpty() && source &&
                source->isVisible() && source->isEnabled();
     }},
    {"source",
     [](const QAbstractButton&, const QWidget& page) {
         const auto* on = page.findChild<QAbstractButton*>("aiEnabled");
         return on && on->isVisible() && on->isEnabled() && !on->isChecked();
     }},
};

bool saysWhyDisabled(const QAbstractButton& button, const QWidget& page) {
    for (const auto& reason : disabledReasons)
        if (button.objectName() == QString::fromUtf8(reason.control))
            return reason.shown(button, page);
    return false;
}

std::unique_ptr<QWidget> shownSettingsPage(SilentRecording& r, const MakeSettingsPage& make,
                                           const SettingsScene& scene) {
    if (scene.before)
        scene.before(r);
    r.f.drain();
    auto page = make(r);
    page->show();
    r.f.drain();
    if (scene.behind)
        scene.behind(r);
    return page;
}

/// Every enabled button and switch of a settings page, each pressed on a fresh library, with and
/// without a sound-settings program: every one changes what the user sees, and the page's
/// advice names only buttons it shows.
void everySettingsControlActs(
    const MakeSettingsPage& make, const SettingsScene& scene = {},
    const std::function<void(bool installed, const std::set<std::string>& shown)>& expectShown =
        {}) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "sound tool" : "no sound tool");
        std::vector<std::pair<QString, QString>> controls;  // object name, text
        std::set<std::pair<QString, QString>> switches;     // the check boxes among them
        {
            SilentRecording r(installed);
            ASSERT_TRUE(r.model->recording()->micSilent());
            const auto page = shownSettingsPage(r, make, scene);
            ASSERT_NE(page, nullptr);
            std::set<std::string> shownButtons;
            for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
                if (button->isVisible() && !button->isEnabled()) {
                    EXPECT_TRUE(saysWhyDisabled(*button, *page))
                        << button->objectName().toStdString() << " 「"
                        << button->text().toStdString() << "」 is disabled and nothing says why";
                }
                if (button->isVisible() && button->isEnabled()) {
                    shownButtons.insert(button->text().toStdString());
                    if (!isChosenOption(*button))
                        controls.emplace_back(button->objectName(), button->text());
                    if (qobject_cast<QCheckBox*>(button))
                        switches.emplace(button->objectName(), button->text());
                }
            }
            if (expectShown)
                expectShown(installed, shownButtons);
            for (const QLabel* label : page->findChildren<QLabel*>()) {
                if (!label->isVisible())
                    continue;
                for (const auto& name : quotedControls(label->text())) {
                    EXPECT_TRUE(shownButtons.contains(name)) << label->text().toStdString();
                }
            }
        }
        ASSERT_FALSE(controls.empty());
        // Rows of the same kind carry the same button: the n-th of them is pressed. A switch
        // is also turned through each action a screen reader has for it, which must do what
        // the click does.
        ButtonAccessible::install();
        std::map<std::pair<QString, QString>, int> earlier;
        for (const auto& control : controls) {
            const int nth = earlier[control]++;
            SCOPED_TRACE(control.second.toStdString() + " #" + std::to_string(nth));
            std::optional<PageSeen> clicked;
            for (const QString& way : {QString("click"), QAccessibleActionInterface::toggleAction(),
                                       QAccessibleActionInterface::pressAction()}) {
                if (way != "click" && !switches.contains(control))
                    break;
                SCOPED_TRACE(way.toStdString());
                SilentRecording r(installed);
                const auto page = shownSettingsPage(r, make, scene);
                ASSERT_NE(page, nullptr);
                QAbstractButton* target = nullptr;
                int index = 0;
                for (QAbstractButton* button : page->findChildren<QAbstractButton*>())
                    if (button->isVisible() && button->isEnabled() &&
                        button->objectName() == control.first && button->text() == control.second &&
                        index++ == nth)
                        target = button;
                ASSERT_NE(target, nullptr);
                const PageSeen before = r.seen(*page);
                {
                    DialogAnswerer answerer(r.dialogs);
                    if (way == "click") {
                        target->click();
                    } else {
                        QAccessibleInterface* reached =
                            QAccessible::queryAccessibleInterface(target);
                        ASSERT_NE(reached, nullptr);
                        ASSERT_NE(reached->actionInterface(), nullptr);
                        ASSERT_TRUE(reached->actionInterface()->actionNames().contains(way));
                        reached->actionInterface()->doAction(way);
                    }
                    r.f.drain();
                }
                PageSeen after = r.seen(*page);
                EXPECT_NE(after, before) << "the control changed nothing";
                // What the control did, not the page's lines: some of them read this
                // computer's state (free space), which changes from one fresh page to the next.
                after.texts.clear();
                if (clicked) {
                    EXPECT_EQ(after, *clicked) << "the action did not do what a click does";
                } else {
                    clicked = after;
                }
            }
        }
    }
}

TEST(MainControlsActTests, EveryControlOfTheRecordingPageActs) {
    everySettingsControlActs(
        [](SilentRecording& r) {
            return std::make_unique<RecordingSettingsPage>(*r.model, r.f.services);
        },
        {},
        [](bool installed, const std::set<std::string>& shown) {
            EXPECT_EQ(shown.contains("マイクの設定を開く…"), installed);
            EXPECT_EQ(shown.contains("相手の音が入らないとき: サウンドの設定を開く…"), installed);
        });
}

/// The audio file every recording of `VoiceRows` names, there and playable.
void playableAudio(SettingsFixture& f) {
    const fs::path file = f.library.paths().audio() / "2026/01/01/a.m4a";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "audio";
    f.players->add(file, 3600);
}

/// An unnamed voice heard in a conversation of its own, unlike every other voice added.
void addVoice(VoiceRows& rows, int n) {
    const auto conversation = rows.conversation(TestLibrary::fixedNow.adding(-3600.0 * (n + 1)),
                                                "面談 " + std::to_string(n));
    rows.recording(conversation, true);
    VoiceRows::Voice v;
    v.conversationID = conversation;
    std::vector<float> print(8, 0.0f);
    print[static_cast<std::size_t>(n) % 8] = 1.0f;  // checked: the print is 8 long
    v.print = print;
    v.seconds = 60;
    v.sampleRanges = {"[10,16]"};
    rows.voice(v);
}

TEST(MainControlsActTests, EveryControlOfEveryOtherSettingsPageActs) {
    struct Case {
        const char* name;
        MakeSettingsPage make;
        SettingsScene scene = {};
    };
    const Case cases[] = {
        {"general",
         [](SilentRecording& r) {
             return std::make_unique<GeneralSettingsPage>(*r.model, r.f.services);
         }},
        {"transcription",
         [](SilentRecording& r) {
             return std::make_unique<TranscriptionSettingsPage>(*r.model, r.f.services);
         }},
        {"importing",
         [](SilentRecording& r) { return std::make_unique<ImportingSettingsPage>(*r.model); }},
        {"speakers",
         [](SilentRecording& r) { return std::make_unique<SpeakersSettingsPage>(*r.model); },
         {[](SilentRecording& r) {
              // More people and voices than the page has room for.
              Store& store = r.f.library.store();
              r.voices.emplace(r.f.library.db());
              playableAudio(r.f);
              for (int i = 0; i < 12; ++i) {
                  store.createPerson("話者 " + std::to_string(i + 1), TestLibrary::fixedNow,
                                     std::nullopt, TestLibrary::fixedNow);
                  addVoice(*r.voices, i);
              }
              r.model->refreshSpeakers();
          },
          [](SilentRecording& r) { addVoice(*r.voices, 12); }}},
        {"retention",
         [](SilentRecording& r) {
             return std::make_unique<RetentionSettingsPage>(*r.model, r.f.services);
         }},
        {"devices",
         [](SilentRecording& r) {
             return std::make_unique<DevicesSettingsPage>(*r.model,
                                                          [](double, std::function<void()>) {});
         }},
        {"AI",
         [](SilentRecording& r) {
             return std::make_unique<AISettingsPage>(*r.model, r.f.services);
         }},
        {"AI, reading allowed from two sources",
         [](SilentRecording& r) {
             return std::make_unique<AISettingsPage>(*r.model, r.f.services);
         },
         {[](SilentRecording& r) {
              for (const char* source : {"会議室", "この Mac"}) {
                  ConversationRow row;
                  row.source = source;
                  addConversation(r.f.library.store(), row);
              }
              r.model->reloadAll();
              r.model->editSettings([](AppSettings& s) { s.aiEnabled = true; });
              r.model->saveSettings();
          },
          {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        everySettingsControlActs(c.make, c.scene);
    }
}

/// A voice's sample whose audio is gone says why it does not play in the settings window,
/// where it was pressed, not only in a main window that may be behind it.
TEST(MainControlsActTests, ASampleWhoseAudioIsGoneSaysWhyInTheSettingsWindow) {
    SettingsFixture f;
    VoiceRows rows(f.library.db());
    addVoice(rows, 0);
    auto& model = f.make();
    model.refreshSpeakers();
    model.setSettingsPage(SettingsPage::speakers);
    f.drain();
    SettingsWindow window(model, SettingsWindow::builtInPages(f.services));
    window.resize(900, 700);
    window.show();
    f.drain();
    QAbstractButton* sample = button(window, "1");
    ASSERT_NE(sample, nullptr);
    sample->click();
    f.drain();
    const auto notice = model.browser().notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(shows(window, *notice)) << *notice;
}

}  // namespace
}  // namespace quillmere::testing
