/*
 * The notification centre is run against a fake service on a private session bus, so nothing
 * reaches the real desktop. The service has its own connection and thread, while the client works
 * on the test's thread; this lets the service answer while the client waits. Requests end up in a
 * ServiceLog that both threads share and that is read under its lock. Clicks travel the other way
 * as D-Bus signals and arrive only while the test pumps Qt events. A test that wants a working
 * centre must call startService() before FreedesktopNotifications::make.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Notifier.hpp"
#include "QuillmereRecorder/Platform/FreedesktopNotifications.hpp"
#include "QuillmereRecorderTests/Fakes/FakeNotificationService.hpp"
#include "QuillmereRecorderTests/Fakes/PrivateSessionBus.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/QtWait.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quillmere {
namespace {

using namespace std::chrono_literals;

using testing::FakeNotificationService;
using testing::ServiceLog;

// Qt allows one application object per process, so an existing one is reused. The arguments are
// static because QCoreApplication keeps references to them for as long as it lives.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "QuillmereRecorderTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance()
                                       ? QCoreApplication::instance()
                                       : new QCoreApplication(argc, argv);  // lives to the end
    return *app;
}

// Qt finds a connection by its name, so the two names keep the service and the client apart
// although both use the same bus. The bus and the log are declared before the service and so
// outlive it.
struct FreedesktopNotificationsTests : ::testing::Test {
    testing::PrivateSessionBus bus;
    ServiceLog log;
    QThread serviceThread;
    std::unique_ptr<FakeNotificationService> service;
    QString serviceConnection = "quillmere-fake-service";
    QString clientConnection = "quillmere-client";

    void SetUp() override { application(); }

    // The order matters: the object leaves the bus first, then its thread ends, and only then is
    // the service deleted from this thread. The connections are dropped last, so that the next
    // test can use the same names on its new bus. Stopping a thread that was never started does
    // nothing, which covers tests without a service.
    void TearDown() override {
        if (service)
            QDBusConnection(serviceConnection).unregisterObject(FreedesktopNotifications::path);
        serviceThread.quit();
        serviceThread.wait();
        service.reset();
        QDBusConnection::disconnectFromBus(serviceConnection);
        QDBusConnection::disconnectFromBus(clientConnection);
    }

    void startService() {
        const auto connection = QDBusConnection::connectToBus(bus.address(), serviceConnection);
        ASSERT_TRUE(connection.isConnected());
        service = std::make_unique<FakeNotificationService>(log);
        // The object moves before it is registered, so its slots run on the service thread. On the
        // test's thread they could not answer a client call that blocks there.
        service->moveToThread(&serviceThread);
        serviceThread.start();
        // This is a second handle to the connection opened above, not a new connection;
        // registering needs one that is not const. The object is registered before the service
        // name, so whoever sees the name also finds the object.
        auto registered = QDBusConnection(serviceConnection);
        ASSERT_TRUE(registered.registerObject(FreedesktopNotifications::path, service.get(),
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(registered.registerService(FreedesktopNotifications::service));
    }

    QDBusConnection client() {
        return QDBusConnection::connectToBus(bus.address(), clientConnection);
    }

    // The signal carries the notification's number and the action key, and leaves from the
    // service's own connection as a real click would.
    void click(uint id) {
        auto signal = QDBusMessage::createSignal(
            FreedesktopNotifications::path, FreedesktopNotifications::service, "ActionInvoked");
        signal << id << QString("default");
        QDBusConnection(serviceConnection).send(signal);
    }

    bool processUntil(const std::function<bool()>& done) { return testing::pumpEventsUntil(done); }
};

TEST_F(FreedesktopNotificationsTests, NoServiceMeansNoNotificationCentre) {
    QUILLMERE_REQUIRE_PRIVATE_BUS(bus);
    EXPECT_EQ(FreedesktopNotifications::make(client()), nullptr);
    // Not even a bus: still no centre, and nothing fails.
    EXPECT_EQ(FreedesktopNotifications::make(QDBusConnection::connectToBus(
                  QString("unix:path=/nonexistent/quillmere-bus"), "quillmere-nowhere")),
              nullptr);
    // TearDown does not know this name, so the test removes it itself.
    QDBusConnection::disconnectFromBus("quillmere-nowhere");
}

TEST_F(FreedesktopNotificationsTests, PostsReplacesClosesAndReportsClicks) {
    QUILLMERE_REQUIRE_PRIVATE_BUS(bus);
    startService();
    auto center = FreedesktopNotifications::make(client());
    ASSERT_NE(center, nullptr);
    auto main = std::make_shared<testing::PumpMainExecutor>();
    std::vector<std::string> opened;
    Notifier notifier(std::move(center), main,
                      [&](const std::string& anchor) { opened.push_back(anchor); });
    EXPECT_EQ(notifier.refreshPermission(), Notifier::Permission::allowed);

    // The first list withdraws identifiers and the second one posts notifications.
    notifier.deliver({}, {{"watch.micSilent", "マイク", "音が入っていません"},
                          {"watch.cannotSend", "送れません", "本体につながりません"}});
    main->pump();
    {
        std::lock_guard guard(log.lock);
        ASSERT_EQ(log.notified.size(), 2u);
        const auto& first = log.notified[0];
        EXPECT_EQ(first.app, "Quillmere Recorder");
        // Zero asks the service for a new notification; another number would replace the one that
        // has it.
        EXPECT_EQ(first.replaces, 0u);
        EXPECT_EQ(first.summary, "マイク");
        EXPECT_EQ(first.body, "音が入っていません");
        EXPECT_TRUE(first.actions.contains("default"));
        EXPECT_EQ(first.hints.value("suppress-sound").toBool(), true);
        EXPECT_NE(log.notified[1].id, first.id);
    }

    // The same identifier again replaces the shown one.
    notifier.deliver({}, {{"watch.micSilent", "マイク", "まだ音が入っていません"}});
    main->pump();
    uint micID = 0, sendID = 0;
    {
        std::lock_guard guard(log.lock);
        ASSERT_EQ(log.notified.size(), 3u);
        micID = log.notified[0].id;
        sendID = log.notified[1].id;
        EXPECT_EQ(log.notified[2].replaces, micID);
    }

    click(micID);
    ASSERT_TRUE(processUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"Privacy_Microphone"});
    click(sendID);  // no settings for this one
    // Clicks come in their order: by the next one's answer, this one's would have come.
    click(micID);
    ASSERT_TRUE(processUntil([&] { return opened.size() >= 2; }));
    // Had the click on sendID opened something, it would stand second, before the repeated
    // microphone entry.
    EXPECT_EQ(opened, (std::vector<std::string>{"Privacy_Microphone", "Privacy_Microphone"}));

    // Withdrawing closes by the service's number; an unknown identifier is not sent.
    notifier.deliver({"watch.cannotSend", "watch.summary"}, {});
    {
        std::lock_guard guard(log.lock);
        EXPECT_EQ(log.closed, std::vector<uint>{sendID});
    }
    EXPECT_TRUE(notifier.test());
    // The lock is taken after notifier.test() has returned, so it is not held while the service
    // thread handles that call.
    std::lock_guard guard(log.lock);
    EXPECT_EQ(log.notified.back().summary, "Quillmere Recorder の通知");
}

// Escaping depends on "body-markup" alone: with just "body", or with no capabilities, the text
// goes out unchanged. The input counts as plain text, so an "&amp;" already in it becomes
// "&amp;amp;" and is shown as it was written.
TEST(FreedesktopNotificationBodyTests, BodiesAreEscapedExactlyForServicesThatReadMarkup) {
    struct Case {
        std::string body;
        QStringList capabilities;
        QString sent;
    };
    const Case cases[] = {
        {"営業部 & 開発部", {"body"}, "営業部 & 開発部"},
        {"営業部 & 開発部", {"body", "body-markup"}, "営業部 &amp; 開発部"},
        {"<b>佐藤</b> が話しています", {"body-markup"}, "&lt;b&gt;佐藤&lt;/b&gt; が話しています"},
        {"&amp; は書いたまま", {"body-markup"}, "&amp;amp; は書いたまま"},
        {"<i>x</i>", {}, "<i>x</i>"},
        {"ふつうの文", {"body-markup"}, "ふつうの文"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(FreedesktopNotifications::bodyText(c.body, c.capabilities), c.sent);
    }
}

TEST_F(FreedesktopNotificationsTests, AServerThatReadsMarkupGetsTheBodyEscaped) {
    QUILLMERE_REQUIRE_PRIVATE_BUS(bus);
    {
        // The capabilities are set before the service starts, so the client cannot see the earlier
        // ones.
        std::lock_guard guard(log.lock);
        log.capabilities = {"actions", "body", "body-markup"};
    }
    startService();
    auto center = FreedesktopNotifications::make(client());
    ASSERT_NE(center, nullptr);
    NotificationCenter::Request request;
    request.identifier = "watch.micSilent";
    request.title = "マイク";
    request.body = "<b>営業部 & 開発部</b>";
    ASSERT_TRUE(center->add(request));
    std::lock_guard guard(log.lock);
    ASSERT_EQ(log.notified.size(), 1u);
    EXPECT_EQ(log.notified[0].body, "&lt;b&gt;営業部 &amp; 開発部&lt;/b&gt;");
    EXPECT_EQ(log.notified[0].summary, "マイク");  // the summary is plain text by definition
}

TEST_F(FreedesktopNotificationsTests, ServiceThatGoesAwayTurnsIntoUnknownPermission) {
    QUILLMERE_REQUIRE_PRIVATE_BUS(bus);
    startService();
    auto center = FreedesktopNotifications::make(client());
    ASSERT_NE(center, nullptr);
    // Only the name is given up, after the centre was made; the object and its connection remain.
    // A centre that once worked must then report unknown permission, and a test notification must
    // fail.
    QDBusConnection(serviceConnection).unregisterService(FreedesktopNotifications::service);
    auto main = std::make_shared<testing::PumpMainExecutor>();
    Notifier notifier(std::move(center), main, nullptr);
    EXPECT_EQ(notifier.refreshPermission(), Notifier::Permission::unknown);
    EXPECT_FALSE(notifier.test());
}

}  // namespace
}  // namespace quillmere
