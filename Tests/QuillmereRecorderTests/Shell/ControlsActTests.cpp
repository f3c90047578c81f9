// Every control the recorder offers acts, on every desktop a user may have: with or without a
// program that opens the sound settings, with or without a notification service. A control
// that would do nothing is not offered, and no advice names a control that is not shown.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QRegularExpression>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Pages/NotificationsView.hpp"
#include "QuillmereRecorder/Pages/RecordingView.hpp"
#include "QuillmereRecorder/Shell/MenuContent.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorderTests/Fakes/FakeNotificationCenter.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"

namespace quillmere::testing {
namespace {

struct Desktop {
    const char* name;
    bool soundTool;      // a program that opens the sound settings is installed
    bool notifications;  // a notification service answers on the session bus
};
const Desktop desktops[] = {
    {"sound tool, notifications", true, true},
    {"sound tool, no notifications", true, false},
    {"no sound tool, notifications", false, true},
    {"no sound tool, no notifications", false, false},
};

/// What a control can change that the user sees: a window, a settings program started, the
/// model's state and settings, a line of text, a notification.
struct Seen {
    std::vector<QString> opened;
    int activations = 0;
    int quits = 0;
    std::vector<std::string> privacy;
    RecorderModel::State state = RecorderModel::State::stopped;
    std::optional<RecorderPage> page;
    bool systemAudio = false;
    bool launchAtLogin = false;
    std::optional<std::string> notice;
    std::string watchSettings;
    std::size_t posted = 0;
    std::vector<std::string> texts;  // the page's shown lines, when a page is looked at
    bool operator==(const Seen&) const = default;
};

/// A recording recorder whose microphone went silent, recording the computer's sound too, on
/// one desktop.
struct OnDesktop {
    RecorderModelHarness harness;
    std::shared_ptr<FakeNotificationCenter::Shared> center =
        std::make_shared<FakeNotificationCenter::Shared>();
    std::shared_ptr<RecorderModel> model;
    std::unique_ptr<RecorderContext> context;
    std::vector<QString> opened;
    int activations = 0;
    int quits = 0;
    std::vector<std::string> privacy;
    /// Whether the notification service answers now; it may start after the recorder.
    bool serviceRunning = false;

    explicit OnDesktop(const Desktop& desktop) : serviceRunning(desktop.notifications) {
        harness.settings[std::string(RecorderModel::consentKey)] = "1";
        RecorderEnvironment environment = harness.environment();
        environment.openPrivacy = [this](const std::string& anchor) { privacy.push_back(anchor); };
        environment.canOpenPrivacy = [tool = desktop.soundTool](const std::string&) {
            return tool;
        };
        environment.makeNotificationCenter = [this] {
            return serviceRunning ? std::unique_ptr<NotificationCenter>(
                                        std::make_unique<FakeNotificationCenter>(center))
                                  : std::unique_ptr<NotificationCenter>();
        };
        model = RecorderModel::create(std::move(environment));
        context = std::make_unique<RecorderContext>(RecorderContext{
            *model,
            [this](const QString& id) { opened.push_back(id); },
            [](const QString&) {},
            [this] { ++activations; },
            [this] { ++quits; },
            [](const std::string&) { return false; },
        });
        drain();
        harness.capture->onEvent(Recorder::Event::micSilent(true));
        model->setSystemAudio(true);
        drain();
    }

    void drain() {
        harness.main->pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    Seen seen(const QWidget* page = nullptr) const {
        Seen s{opened,
               activations,
               quits,
               privacy,
               model->state(),
               model->page(),
               model->includeSystemAudio(),
               model->launchAtLogin(),
               model->notice(),
               model->watchSettings().json(),
               center->added.size(),
               {}};
        if (page)
            for (const QLabel* label : page->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty())
                    s.texts.push_back(label->text().toStdString());
        return s;
    }
};

/// The control names an advice quotes: 「…」 around a name that ends in "…", as every item and
/// button that opens something does.
std::vector<std::string> quotedControls(const std::string& text) {
    static const QRegularExpression quoted(QStringLiteral(u"「([^「」]+…)」"));
    std::vector<std::string> names;
    auto matches = quoted.globalMatch(QString::fromStdString(text));
    while (matches.hasNext())
        names.push_back(matches.next().captured(1).toStdString());
    return names;
}

std::vector<MenuRow> choosable(const std::vector<MenuRow>& rows) {
    std::vector<MenuRow> out;
    for (const auto& row : rows)
        if (row.kind == MenuRow::Kind::action || row.kind == MenuRow::Kind::check)
            out.push_back(row);
    return out;
}

const MenuRow* rowNamed(const std::vector<MenuRow>& rows, const QString& text) {
    for (const auto& row : rows)
        if (row.text == text)
            return &row;
    return nullptr;
}

TEST(ControlsActTests, EveryTrayItemActsAndTheMenuNamesOnlyItsOwnItems) {
    for (const auto& desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        std::vector<QString> items;
        std::set<std::string> offered;
        {
            OnDesktop r(desktop);
            ASSERT_TRUE(r.model->micSilent());
            MenuContent menu(*r.context, nullptr, false);
            const auto rows = menu.rows();
            for (const auto& row : choosable(rows)) {
                items.push_back(row.text);
                offered.insert(row.text.toStdString());
            }
            // The silent microphone's item and the computer sound's item are offered exactly
            // where a program opens them.
            EXPECT_EQ(offered.contains("マイクの設定を開く…"), desktop.soundTool);
            EXPECT_EQ(offered.contains("相手の音が入らないとき: サウンドの設定を開く…"),
                      desktop.soundTool);
            for (const auto& row : rows)
                for (const auto& name : quotedControls(row.text.toStdString()))
                    EXPECT_TRUE(offered.contains(name)) << row.text.toStdString();

            // The microphone's notification, where there is a service to show it.
            r.model->checkWatch(r.harness.now);
            r.model->checkWatch(r.harness.now.adding(WatchAlerts::micSilentAfter + 1));
            r.drain();
            EXPECT_EQ(r.center->added.size(), desktop.notifications ? 1u : 0u);
            for (const auto& request : r.center->added)
                for (const auto& name : quotedControls(request.body))
                    EXPECT_TRUE(offered.contains(name)) << request.body;
        }
        for (const QString& item : items) {
            SCOPED_TRACE(item.toStdString());
            OnDesktop r(desktop);
            MenuContent menu(*r.context, nullptr, false);
            const auto rows = menu.rows();
            const MenuRow* row = rowNamed(rows, item);
            ASSERT_NE(row, nullptr);
            ASSERT_TRUE(row->action);
            const Seen before = r.seen();
            row->action();
            r.drain();
            EXPECT_NE(r.seen(), before) << "the item changed nothing";
        }
    }
}

/// One page's enabled buttons and switches, each pressed on a fresh recorder: every one
/// changes what the user sees, and the page's advice names only buttons it shows.
template <class Page> void everyPageControlActs(const char* pageName) {
    for (const auto& desktop : desktops) {
        SCOPED_TRACE(std::string(pageName) + ", " + desktop.name);
        std::vector<std::pair<QString, QString>> controls;  // object name, text
        {
            OnDesktop r(desktop);
            Page page(*r.context);
            page.show();
            r.drain();
            std::set<std::string> shownButtons;
            for (QAbstractButton* button : page.template findChildren<QAbstractButton*>()) {
                if (!button->isVisible() || !button->isEnabled())
                    continue;
                controls.emplace_back(button->objectName(), button->text());
                shownButtons.insert(button->text().toStdString());
            }
            ASSERT_FALSE(controls.empty());
            for (const QLabel* label : page.template findChildren<QLabel*>()) {
                if (!label->isVisible())
                    continue;
                for (const auto& name : quotedControls(label->text().toStdString())) {
                    EXPECT_TRUE(shownButtons.contains(name)) << label->text().toStdString();
                }
            }
        }
        for (const auto& [objectName, text] : controls) {
            SCOPED_TRACE(text.toStdString());
            OnDesktop r(desktop);
            Page page(*r.context);
            page.show();
            r.drain();
            QAbstractButton* target = nullptr;
            for (QAbstractButton* button : page.template findChildren<QAbstractButton*>())
                if (button->isVisible() && button->objectName() == objectName &&
                    button->text() == text)
                    target = button;
            ASSERT_NE(target, nullptr);
            const Seen before = r.seen(&page);
            target->click();
            r.drain();
            EXPECT_NE(r.seen(&page), before) << "the control changed nothing";
        }
    }
}

TEST(ControlsActTests, EveryControlOfTheRecordingPageActs) {
    everyPageControlActs<RecordingView>("recording page");
}

TEST(ControlsActTests, EveryControlOfTheNotificationsPageActs) {
    everyPageControlActs<NotificationsView>("notifications page");
}

/// This desktop asks no permission for notifications: the page says whether a service answers,
/// and finds one that started after the recorder the next time it is shown.
TEST(ControlsActTests, TheNotificationsPageSaysWhetherAServiceAnswersAndLooksAgain) {
    OnDesktop r(desktops[3]);
    NotificationsView page(*r.context);
    page.show();
    r.drain();
    const auto permission = [&page] {
        auto* label = page.findChild<QLabel*>("permissionLabel");
        return label ? label->text().toStdString() : std::string();
    };
    EXPECT_EQ(permission(), "使えません（通知のサービスが見つかりません）");
    auto* test = page.findChild<QAbstractButton*>("testNotification");
    ASSERT_NE(test, nullptr);
    EXPECT_FALSE(test->isEnabled());

    r.serviceRunning = true;
    page.hide();
    page.show();
    r.drain();
    EXPECT_EQ(permission(), "使えます（通知のサービスが答えています）");
    EXPECT_TRUE(test->isEnabled());
    test->click();
    r.drain();
    EXPECT_EQ(r.center->added.size(), 1u);
}

}  // namespace
}  // namespace quillmere::testing
