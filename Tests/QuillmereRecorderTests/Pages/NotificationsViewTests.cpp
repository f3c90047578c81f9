/*
 * Tests the notification settings page over a real model: what each control stores, what the
 * permission and presentation rows say, and what the test button does. Controls write through the
 * model into its stored settings, which are compared as exact JSON text, while changes in the
 * model or in the permission travel back to the labels. The fixture replaces the notification
 * centre, the screen snapshot and the opener of privacy settings, and these choices have to be in
 * place before make(). The last fixture sends real D-Bus calls to a fake service that lives on a
 * thread of its own.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Pages/NotificationsView.hpp"
#include "QuillmereRecorder/Platform/FreedesktopNotifications.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorderTests/Fakes/FakeNotificationCenter.hpp"
#include "QuillmereRecorderTests/Fakes/FakeNotificationService.hpp"
#include "QuillmereRecorderTests/Fakes/PrivateSessionBus.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {
namespace {

using Kind = WatchAlerts::Kind;
using Permission = Notifier::Permission;

// The notice expected whenever a test notification could not be shown, whether permission was
// refused or the service has gone.
const char* const failedNotice = "通知を出せませんでした。デスクトップの設定の「通知」で Quillmere "
                                 "Recorder の通知がオンか確かめてください";

/// The page over a real model on a temporary data root, with a notification centre chosen by
/// the test (none by default).
struct NotificationsViewTests : ::testing::Test {
    testing::RecorderModelHarness harness;
    // Called through the environment made in make(), so a test replaces it before that. The
    // default returns null, which stands for a desktop without a notification service.
    std::function<std::unique_ptr<NotificationCenter>()> makeCenter = [] {
        return std::unique_ptr<NotificationCenter>();
    };
    // Copied each time the model asks for a snapshot, so a test can change it between two checks
    // to start or end a presentation.
    PresentationCheck::Snapshot screen;
    std::vector<std::string> privacy;
    // The model, the context and the view are declared in the order they depend on each other.
    // Destruction runs in reverse, so the view goes before the model it shows.
    std::shared_ptr<RecorderModel> model;
    std::unique_ptr<RecorderContext> context;
    std::unique_ptr<NotificationsView> view;

    // Builds the model, the context and the page from the harness as it stands at this moment.
    // Stored settings and the status shape have to be set beforehand.
    void make() {
        auto environment = harness.environment();
        environment.makeNotificationCenter = [this] { return makeCenter(); };
        environment.presentationSnapshot = [this] { return screen; };
        environment.openPrivacy = [this](const std::string& anchor) { privacy.push_back(anchor); };
        model = RecorderModel::create(environment);
        // Runs the work that creating the model left on the main executor before the page is built
        // on top of it.
        harness.main->pump();
        context = std::make_unique<RecorderContext>(RecorderContext{*model, {}, {}, {}, {}, {}});
        view = std::make_unique<NotificationsView>(*context);
        view->resize(640, 760);
    }

    // Looks a widget up by object name and records a failure with that name if there is none.
    // EXPECT is used because ASSERT works only in functions that return void.
    template <class T> T* child(const char* name) const {
        T* found = view->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QCheckBox* alert(Kind kind) const {
        // The temporary string lives until the whole expression has ended, so the pointer from
        // c_str() stays valid during the lookup.
        return child<QCheckBox>(("alert." + std::string(toRaw(kind))).c_str());
    }
    QComboBox* untaken() const { return child<QComboBox>("untakenMinutes"); }
    // Reads the text in the model's settings store and not the state of the widgets. It is empty
    // as long as nothing has been written.
    std::optional<std::string> stored() const { return harness.stored(*model, WatchSettings::key); }
    // Picks an entry the way a user would. Qt does not emit activated when the index is set from
    // code, so the signal is sent by hand after the index has changed.
    void choose(const QString& text) const {
        const int index = untaken()->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        untaken()->setCurrentIndex(index);
        emit untaken()->activated(index);
    }
};

TEST_F(NotificationsViewTests, EveryChangeStoresTheWholeSettingsAsCompactJSON) {
    make();
    // Opening the page stores nothing.
    EXPECT_EQ(stored(), std::nullopt);
    // With nothing stored the page shows the defaults: all alerts on, 60 minutes, and quiet while
    // presenting.
    for (const Kind kind : allCases<Kind>())
        EXPECT_TRUE(alert(kind)->isChecked());
    EXPECT_EQ(untaken()->currentText(), "1時間たったら");
    EXPECT_TRUE(child<QCheckBox>("quietWhilePresenting")->isChecked());

    // One user action, the JSON expected after it, and whether the choice of minutes can be used
    // at that point.
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* json;
        bool untakenEnabled;
    };
    // The steps build on each other, so their order matters: each JSON includes the effects of the
    // steps before it. The enabled list keeps a fixed order and not the order of clicks, which is
    // why the microphone returns to the front when it is switched on again.
    const Step steps[] = {
        {"microphone off", [&] { alert(Kind::micSilent)->click(); },
         R"({"enabled":["cannotSend","notConsumed","systemSilent"],"notConsumedMinutes":60,"quietWhilePresenting":true})",
         true},
        {"half a day", [&] { choose("半日たったら"); },
         R"({"enabled":["cannotSend","notConsumed","systemSilent"],"notConsumedMinutes":720,"quietWhilePresenting":true})",
         true},
        {"untaken off keeps the minutes", [&] { alert(Kind::notConsumed)->click(); },
         R"({"enabled":["cannotSend","systemSilent"],"notConsumedMinutes":720,"quietWhilePresenting":true})",
         false},
        {"untaken on again", [&] { alert(Kind::notConsumed)->click(); },
         R"({"enabled":["cannotSend","notConsumed","systemSilent"],"notConsumedMinutes":720,"quietWhilePresenting":true})",
         true},
        {"microphone on again comes first", [&] { alert(Kind::micSilent)->click(); },
         R"({"enabled":["micSilent","cannotSend","notConsumed","systemSilent"],"notConsumedMinutes":720,"quietWhilePresenting":true})",
         true},
        {"three hours", [&] { choose("3時間たったら"); },
         R"({"enabled":["micSilent","cannotSend","notConsumed","systemSilent"],"notConsumedMinutes":180,"quietWhilePresenting":true})",
         true},
        {"notify while presenting", [&] { child<QCheckBox>("quietWhilePresenting")->click(); },
         R"({"enabled":["micSilent","cannotSend","notConsumed","systemSilent"],"notConsumedMinutes":180,"quietWhilePresenting":false})",
         true},
        {"all off",
         [&] {
             // A click toggles, and the steps before have left every alert on, so one click each
             // switches them all off.
             for (const Kind kind : allCases<Kind>())
                 alert(kind)->click();
         },
         R"({"enabled":[],"notConsumedMinutes":180,"quietWhilePresenting":false})", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Compared as text, so the order of the keys and the absence of spaces count as well. The
        // next check requires the settings in the model's memory to give the same text as the
        // stored ones.
        EXPECT_EQ(stored(), step.json);
        EXPECT_EQ(model->watchSettings().json(), step.json);
        // The minutes matter only to the notConsumed alert, so the choice is enabled exactly while
        // that alert is on. Its number is kept meanwhile, as 720 is in the step that switches it
        // off.
        EXPECT_EQ(untaken()->isEnabled(), step.untakenEnabled);
    }
    // Switched off, the choice still shows its value.
    EXPECT_EQ(untaken()->currentText(), "3時間たったら");
    for (const Kind kind : allCases<Kind>())
        EXPECT_FALSE(alert(kind)->isChecked());
}

TEST_F(NotificationsViewTests, StoredMinutesOutsideTheChoicesAreShownAndKept) {
    // 90 is not among the offered 30, 60, 180 and 720, so the page has to add an entry for it. The
    // notConsumed alert is missing from the list, so the choice starts disabled.
    const std::string json =
        R"({"enabled":["micSilent"],"notConsumedMinutes":90,"quietWhilePresenting":true})";
    harness.settings[std::string(WatchSettings::key)] = json;
    make();
    EXPECT_EQ(untaken()->currentText(), "90分たったら");
    EXPECT_FALSE(untaken()->isEnabled());
    // Opening the page must not round the number to an offered choice or write the settings back
    // in another form.
    EXPECT_EQ(stored(), json);

    // Switching the alert on enables the choice first, as a user would have to do before picking
    // another entry.
    alert(Kind::notConsumed)->click();
    choose("30分たったら");
    EXPECT_EQ(
        stored(),
        R"({"enabled":["micSilent","notConsumed"],"notConsumedMinutes":30,"quietWhilePresenting":true})");
    // The stored number is one of the choices now: no extra choice is left behind.
    EXPECT_EQ(untaken()->count(), 4);
}

TEST_F(NotificationsViewTests, ChoicesAndPermissionTexts) {
    std::vector<QString> labels;
    std::vector<std::int64_t> minutes;
    for (const auto& [value, text] : NotificationsView::untakenChoices()) {
        minutes.push_back(value);
        labels.push_back(text);
    }
    EXPECT_EQ(minutes, (std::vector<std::int64_t>{30, 60, 180, 720}));
    EXPECT_EQ(labels, (std::vector<QString>{"30分たったら", "1時間たったら", "3時間たったら",
                                            "半日たったら"}));

    // The missing service takes precedence over the permission: even allowed gives the "not found"
    // text while hasCenter is false. The permission decides the text only when there is a centre.
    const struct {
        bool hasCenter;
        Permission permission;
        const char* text;
    } cases[] = {
        {false, Permission::allowed, "使えません（通知のサービスが見つかりません）"},
        {false, Permission::unknown, "使えません（通知のサービスが見つかりません）"},
        {true, Permission::unknown, "確かめています…"},
        {true, Permission::allowed, "使えます（通知のサービスが答えています）"},
        {true, Permission::denied, "デスクトップの設定で止められています"},
        {true, Permission::notDetermined, "まだ聞いていません"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotificationsView::permissionLabel(c.hasCenter, c.permission), c.text);
}

TEST_F(NotificationsViewTests, WithoutANotificationServiceOnlyTheSettingsWork) {
    make();
    view->show();
    EXPECT_EQ(child<QLabel>("permissionLabel")->text(),
              "使えません（通知のサービスが見つかりません）");
    EXPECT_FALSE(child<QPushButton>("testNotification")->isEnabled());
    // isVisibleTo asks whether the button would show once the page does, so it tests the button's
    // own hidden state and not whether a window is on screen.
    EXPECT_FALSE(child<QPushButton>("openNotificationSettings")->isVisibleTo(view.get()));
    // The settings belong to the model and not to the service, so a change must still be stored
    // when nothing can be posted.
    alert(Kind::cannotSend)->click();
    EXPECT_EQ(
        stored(),
        R"({"enabled":["micSilent","notConsumed","systemSilent"],"notConsumedMinutes":60,"quietWhilePresenting":true})");
}

TEST_F(NotificationsViewTests, ComingIntoViewAsksOnceAndTheRowFollows) {
    auto center = std::make_shared<testing::FakeNotificationCenter::Shared>();
    center->authorization = NotificationCenter::Authorization::notDetermined;
    center->answerToRequest = NotificationCenter::Authorization::authorized;
    // The function keeps its own reference to the shared state, so the fake made later reads and
    // writes the same object that this test inspects.
    makeCenter = [center] {
        return std::unique_ptr<NotificationCenter>(
            std::make_unique<testing::FakeNotificationCenter>(center));
    };
    make();
    // Building the page must not put the question to the user. That waits until the page is shown.
    EXPECT_EQ(center->requests, 0);
    view->show();
    harness.main->pump();
    EXPECT_EQ(center->requests, 1);
    EXPECT_EQ(child<QLabel>("permissionLabel")->text(), "使えます（通知のサービスが答えています）");
    EXPECT_FALSE(child<QPushButton>("openNotificationSettings")->isVisibleTo(view.get()));

    // Refused in the desktop's settings meanwhile: seen the next time the page comes into view.
    center->authorization = NotificationCenter::Authorization::denied;
    // Hiding and showing again is what makes the page read the permission anew.
    view->hide();
    view->show();
    // A refusal is an answer already given, so it is only read, and the request count stays at 1.
    EXPECT_EQ(center->requests, 1);
    EXPECT_EQ(child<QLabel>("permissionLabel")->text(), "デスクトップの設定で止められています");
    QPushButton* open = child<QPushButton>("openNotificationSettings");
    ASSERT_TRUE(open->isVisibleTo(view.get()));
    open->click();
    // The button passes this anchor to the environment's openPrivacy, which the fixture replaced
    // with a recorder.
    EXPECT_EQ(privacy, std::vector<std::string>{"Notifications"});

    // A test that cannot be shown says so in the model's notice.
    child<QPushButton>("testNotification")->click();
    EXPECT_TRUE(center->added.empty());
    EXPECT_EQ(model->notice(), failedNotice);
}

TEST_F(NotificationsViewTests, PresentationRowTellsWhetherAlertsAreHeld) {
    // Consent and the status shape are set before make(), so the model already has them in the
    // cycles it runs.
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    // Describes a library that is paired and approved but cannot be reached, which is the
    // situation the cannotSend alert is about.
    harness.shapeStatus = [](Sender::Status& status) {
        status.library = Card::make("0123456789abcdef", "書斎", "", Date(0));
        status.libraryStatus = Box::PairingStatus::approved;
        status.reachable = false;
    };
    make();
    QLabel* state = child<QLabel>("presentingState");
    EXPECT_EQ(state->text(), "発表中ではありません");
    EXPECT_EQ(state->palette().color(QPalette::WindowText), secondaryColor());

    screen.mirroring = true;
    // The tick and the pump run a cycle, which gives the model the shaped status to judge before
    // the first check.
    model->tick();
    harness.main->pump();
    const Date start = harness.now;
    // The first check finds the presentation, but sending has not failed for long enough yet, so
    // the text has no note about held alerts.
    model->checkWatch(start);
    EXPECT_EQ(state->text(), "画面をミラーリングしています");
    // Sending has failed long enough to be reported, but the user presents: it waits.
    model->checkWatch(start.adding(WatchAlerts::cannotSendAfter + 1));
    ASSERT_TRUE(model->holdingAlerts());
    EXPECT_EQ(state->text(), "画面をミラーリングしています（通知をためています）");

    // Clearing the snapshot ends the mirroring, so the new text can only come from the
    // presentation program in front. The alert held before must stay held across this change of
    // reason.
    screen = {};
    screen.frontmostApp = "libreoffice-impress";
    screen.frontmostHidesMenuBar = true;
    model->checkWatch(start.adding(WatchAlerts::cannotSendAfter + 2));
    EXPECT_EQ(state->text(), "LibreOffice Impress で発表しています（通知をためています）");
}

/// The desktop's notification service: a fake one on a private session bus, reached through
/// the real D-Bus adapter.
struct NotificationsViewBusTests : NotificationsViewTests {
    testing::PrivateSessionBus bus;
    testing::ServiceLog log;
    QThread serviceThread;
    std::unique_ptr<testing::FakeNotificationService> service;
    // Two names give two separate connections to the private bus, as a desktop service and an
    // application would have. The names are also used to reach the connections again later.
    const QString serviceConnection = "quillmere-page-service";
    const QString clientConnection = "quillmere-page-client";

    // The order matters. The page, context and model go first, while the service can still answer.
    // Then the object is unregistered and its thread is stopped and waited for, because the
    // service lives on that thread and may be deleted only after its event loop has ended. The
    // named connections are dropped last.
    void TearDown() override {
        view.reset();
        context.reset();
        model.reset();
        // Empty if the test ended before startService() created it. Quitting and waiting for a
        // thread that was never started does no harm.
        if (service)
            QDBusConnection(serviceConnection).unregisterObject(FreedesktopNotifications::path);
        serviceThread.quit();
        serviceThread.wait();
        service.reset();
        QDBusConnection::disconnectFromBus(serviceConnection);
        QDBusConnection::disconnectFromBus(clientConnection);
    }

    // Puts the fake service on the bus and has to run before the page looks for one. It returns
    // void because ASSERT needs that.
    void startService() {
        auto connection = QDBusConnection::connectToBus(bus.address(), serviceConnection);
        ASSERT_TRUE(connection.isConnected());
        service = std::make_unique<testing::FakeNotificationService>(log);
        // On its own thread the service can answer while the test thread is blocked waiting for
        // the reply. On the same thread such a call would wait for itself.
        service->moveToThread(&serviceThread);
        serviceThread.start();
        ASSERT_TRUE(connection.registerObject(FreedesktopNotifications::path, service.get(),
                                              QDBusConnection::ExportAllSlots));
        // The name is claimed after the object is registered, so a client that finds the service
        // also finds the object behind it.
        ASSERT_TRUE(connection.registerService(FreedesktopNotifications::service));
    }

    std::vector<testing::ServiceLog::Notify> notified() {
        // The service writes this log from its own thread. The list is copied while the lock is
        // held, so the caller can read its copy without locking.
        std::lock_guard guard(log.lock);
        return log.notified;
    }
};

TEST_F(NotificationsViewBusTests, TestButtonPostsThroughTheDesktopService) {
    QUILLMERE_REQUIRE_PRIVATE_BUS(bus);
    startService();
    // Set before make() so that the model gets the real adapter, connected to the private bus and
    // not to the user's session.
    makeCenter = [this] {
        return FreedesktopNotifications::make(
            QDBusConnection::connectToBus(bus.address(), clientConnection));
    };
    make();
    view->show();
    EXPECT_EQ(child<QLabel>("permissionLabel")->text(), "使えます（通知のサービスが答えています）");
    QPushButton* test = child<QPushButton>("testNotification");
    ASSERT_TRUE(test->isEnabled());

    test->click();
    // No pump or wait is needed: the click returns after the service has received the call.
    const auto posted = notified();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].app, "Quillmere Recorder");
    EXPECT_EQ(posted[0].summary, "Quillmere Recorder の通知");
    EXPECT_EQ(posted[0].body,
              "通知はこのように出ます。発表中は出さずにためて、終わってから出します");
    EXPECT_EQ(model->notice(), std::nullopt);

    // The service goes away: the test fails visibly and the permission row says it is unsure.
    QDBusConnection(serviceConnection).unregisterService(FreedesktopNotifications::service);
    test->click();
    // Still the one notification from the first click, so the second attempt reached no service.
    EXPECT_EQ(notified().size(), 1u);
    EXPECT_EQ(model->notice(), failedNotice);
    // This is the text for an existing centre with unknown permission, so the model keeps its
    // centre when the service disappears and does not report it as never found.
    EXPECT_EQ(child<QLabel>("permissionLabel")->text(), "確かめています…");
}

}  // namespace
}  // namespace quillmere
