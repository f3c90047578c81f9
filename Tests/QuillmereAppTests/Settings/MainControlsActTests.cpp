// Every control the main application offers in its tray and on its recording page acts, with
// or without a program that opens the sound settings. The main application shows no desktop
// notifications, so the notification service changes none of its controls. A control that would
// do nothing is not offered, and no advice names a control that is not shown.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/RecordingSettingsPage.hpp"
#include "QuillmereApp/TrayMenu.hpp"
#include "QuillmereAppTests/Settings/RecordingFixture.hpp"
#include "QuillmereAppTests/Shell/ShellFixture.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "Support/TempDir.hpp"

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

/// What a tray item can change that the user sees: a window, the chooser, a setting, a line.
struct ShellSeen {
    std::set<std::string> windows;
    std::vector<std::string> dialogs;  // the questions asked (the recording's consent)
    int choosers = 0;
    AppSettings settings;
    std::optional<std::string> notice;
    std::optional<std::string> updateCheck;
    bool launchAtLogin = false;
    bool systemAudio = false;  // the recording of this computer's sound
    bool operator==(const ShellSeen&) const = default;
};

struct TrayShell {
    ShellFixture shell;
    int choosers = 0;
    std::vector<std::string> dialogs;
    TrayShell() {
        shell.options.tray = true;
        shell.options.hooks.chooseFiles = [this](AppModel&, QWidget*) { ++choosers; };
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
        s.settings = app().model().settings();
        s.notice = app().model().browser().notice();
        s.updateCheck = app().model().updater().checkResult();
        s.launchAtLogin = app().model().launchAtLogin();
        if (const auto& recording = app().model().recording())
            s.systemAudio = recording->includeSystemAudio();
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
            // A question the item asks waits for its answer: it is noted and declined.
            QTimer answer;
            answer.setInterval(5);
            QObject::connect(&answer, &QTimer::timeout, [&t] {
                if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                    t.dialogs.push_back(dialog->windowTitle().toStdString());
                    dialog->reject();
                }
            });
            answer.start();
            target->trigger();
            t.shell.settle();
            answer.stop();
            EXPECT_NE(t.seen(), before) << "the item changed nothing";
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

/// What a control of the recording page can change: a program started, the recording, the
/// page's lines.
struct PageSeen {
    std::vector<std::vector<std::string>> launched;
    LocalRecording::State state = LocalRecording::State::stopped;
    bool systemAudio = false;
    std::vector<std::string> texts;
    bool operator==(const PageSeen&) const = default;
};

struct SilentRecording {
    RecordingFixture f;
    AppModel* model = nullptr;
    explicit SilentRecording(bool installed) {
        f.installedPrograms =
            installed ? std::vector<std::string>{"pavucontrol"} : std::vector<std::string>{};
        f.library.store().setSettingValue(LocalRecording::consentKey, "1");
        f.library.store().setSettingValue(LocalRecording::onKey, "1");
        model = &f.make();
        f.speakSilence(11);
        model->recording()->setSystemAudio(true);
        f.drain();
    }
    PageSeen seen(const QWidget& page) const {
        PageSeen s{f.launched, model->recording()->state(),
                   model->recording()->includeSystemAudio(), shownTexts(page)};
        return s;
    }
};

TEST(MainControlsActTests, EveryControlOfTheRecordingPageActs) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "sound tool" : "no sound tool");
        std::vector<std::pair<QString, QString>> controls;  // object name, text
        {
            SilentRecording r(installed);
            ASSERT_TRUE(r.model->recording()->micSilent());
            RecordingSettingsPage page(*r.model, r.f.services);
            page.show();
            r.f.drain();
            std::set<std::string> shownButtons;
            for (QAbstractButton* button : page.findChildren<QAbstractButton*>())
                if (button->isVisible() && button->isEnabled()) {
                    controls.emplace_back(button->objectName(), button->text());
                    shownButtons.insert(button->text().toStdString());
                }
            EXPECT_EQ(shownButtons.contains("マイクの設定を開く…"), installed);
            EXPECT_EQ(shownButtons.contains("相手の音が入らないとき: サウンドの設定を開く…"),
                      installed);
            for (const QLabel* label : page.findChildren<QLabel*>()) {
                if (!label->isVisible())
                    continue;
                for (const auto& name : quotedControls(label->text())) {
                    EXPECT_TRUE(shownButtons.contains(name)) << label->text().toStdString();
                }
            }
        }
        ASSERT_FALSE(controls.empty());
        for (const auto& [objectName, text] : controls) {
            SCOPED_TRACE(text.toStdString());
            SilentRecording r(installed);
            RecordingSettingsPage page(*r.model, r.f.services);
            page.show();
            r.f.drain();
            QAbstractButton* target = nullptr;
            for (QAbstractButton* button : page.findChildren<QAbstractButton*>())
                if (button->isVisible() && button->objectName() == objectName &&
                    button->text() == text)
                    target = button;
            ASSERT_NE(target, nullptr);
            const PageSeen before = r.seen(page);
            target->click();
            r.f.drain();
            EXPECT_NE(r.seen(page), before) << "the control changed nothing";
        }
    }
}

}  // namespace
}  // namespace quillmere::testing
