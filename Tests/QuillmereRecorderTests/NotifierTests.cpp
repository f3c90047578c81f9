/*
 * Drives a Notifier against a fake notification centre and a main-thread executor that runs queued
 * work only when the test pumps it. Withdrawals and test notifications take effect inside the
 * call, while alert posts wait in a queued task, so a test must call pump() before it looks for
 * them. The test and the fake share one state object: the test sets the permission and the
 * refusals there, and reads back what was added, removed or asked. The last tests start without a
 * centre, and one of them finds a centre later through a lookup function.
 */
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Notifier.hpp"
#include "QuillmereRecorderTests/Fakes/FakeNotificationCenter.hpp"
#include "Support/PumpMainExecutor.hpp"

namespace quillmere {
namespace {

using Authorization = NotificationCenter::Authorization;
using Permission = Notifier::Permission;

using testing::FakeNotificationCenter;

struct NotifierTests : ::testing::Test {
    // Kept by the fixture as well as by the fake, because the notifier takes ownership of the fake
    // itself. The test can then still steer and inspect the centre.
    std::shared_ptr<FakeNotificationCenter::Shared> center =
        std::make_shared<FakeNotificationCenter::Shared>();
    std::shared_ptr<testing::PumpMainExecutor> main = std::make_shared<testing::PumpMainExecutor>();
    std::vector<std::string> opened;
    // Declared last because its initialiser uses center and main, and its callback writes to
    // opened. Members are destroyed in reverse order, so the notifier also goes before them.
    Notifier notifier{std::make_unique<FakeNotificationCenter>(center), main,
                      [this](const std::string& anchor) { opened.push_back(anchor); }};

    // Reduces the posted requests to their identifiers, in posting order, for tests where the
    // texts do not matter.
    std::vector<std::string> addedIdentifiers() const {
        std::vector<std::string> ids;
        for (const auto& r : center->added)
            ids.push_back(r.identifier);
        return ids;
    }
};

const Notifier::Alert mic{"watch.micSilent", "マイク", "音が入っていません"};
const Notifier::Alert send{"watch.cannotSend", "送れません", "本体につながりません"};
const Notifier::Alert summary{"watch.summary", "発表中の通知", "2 件"};

TEST(NotifierPermissionTests, AuthorizationMapsToPermission) {
    // Pairs each authorization with the permission expected for it. The service's "other" becomes
    // unknown and is not treated as denied.
    struct Case {
        Authorization authorization;
        Permission permission;
    };
    const Case cases[] = {
        {Authorization::authorized, Permission::allowed},
        {Authorization::denied, Permission::denied},
        {Authorization::notDetermined, Permission::notDetermined},
        {Authorization::other, Permission::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Notifier::permissionOf(c.authorization), c.permission);
}

TEST_F(NotifierTests, DeliveryPostsInOrderWithTheWatchThreadAfterWithdrawing) {
    // Nothing has read the permission yet. The value turns to allowed further down because the
    // delivery task reads it before posting.
    EXPECT_EQ(notifier.permission(), Permission::unknown);
    notifier.deliver({"watch.notConsumed"}, {mic, send});
    // The withdrawal is at once; the posts wait for the task on the main thread.
    ASSERT_EQ(center->removed.size(), 1u);
    EXPECT_EQ(center->removed[0], std::vector<std::string>{"watch.notConsumed"});
    EXPECT_TRUE(center->added.empty());
    main->pump();
    ASSERT_EQ(center->added.size(), 2u);
    // The fourth field is the thread, which the alert does not carry: the notifier adds "watch"
    // itself.
    EXPECT_EQ(center->added[0], (NotificationCenter::Request{"watch.micSilent", "マイク",
                                                             "音が入っていません", "watch"}));
    EXPECT_EQ(center->added[1].identifier, "watch.cannotSend");
    EXPECT_EQ(notifier.permission(), Permission::allowed);
}

TEST_F(NotifierTests, WithdrawingAloneStartsNoTask) {
    notifier.deliver({"watch.micSilent", "watch.summary"}, {});
    EXPECT_EQ(center->removed.size(), 1u);
    // A pump result of 0 means no task was queued, so the withdrawal above was finished inside
    // deliver().
    EXPECT_EQ(main->pump(), 0);
    notifier.deliver({}, {});
    EXPECT_EQ(center->removed.size(), 1u);  // nothing to withdraw: the service is not asked
}

TEST_F(NotifierTests, AFailedPostDoesNotStopTheNextOne) {
    // The refused alert is the middle one of three, so the result shows both that the earlier post
    // stays and that the later one is still tried.
    center->refused = {"watch.cannotSend"};
    notifier.deliver({}, {mic, send, summary});
    main->pump();
    EXPECT_EQ(addedIdentifiers(), (std::vector<std::string>{"watch.micSilent", "watch.summary"}));
}

TEST_F(NotifierTests, UndecidedPermissionIsAskedOnceThenThePostsGoOut) {
    center->authorization = Authorization::notDetermined;
    center->answerToRequest = Authorization::authorized;
    notifier.deliver({}, {mic});
    main->pump();
    EXPECT_EQ(center->requests, 1);
    EXPECT_EQ(addedIdentifiers(), std::vector<std::string>{"watch.micSilent"});
    // The second delivery finds the permission already decided, so the request count stays at 1
    // after its task has run.
    notifier.deliver({}, {send});
    main->pump();
    EXPECT_EQ(center->requests, 1);
}

TEST_F(NotifierTests, RefusedNotificationsPostNothingAndTheTestFails) {
    // Both values block posting, although permissionOf maps them to different permissions. Each
    // turn withdraws one list and tries one post.
    for (const auto refusal : {Authorization::denied, Authorization::other}) {
        center->authorization = refusal;
        notifier.deliver({"watch.micSilent"}, {mic});
        main->pump();
        EXPECT_TRUE(center->added.empty());
        EXPECT_FALSE(notifier.test());
    }
    EXPECT_EQ(center->removed.size(), 2u);                 // withdrawing still happens
    center->authorization = Authorization::notDetermined;  // and the user says no
    center->answerToRequest = Authorization::denied;
    // There is no pump before the permission is read, so test() has put the question and stored
    // the refusal by the time it returns.
    EXPECT_FALSE(notifier.test());
    EXPECT_EQ(notifier.permission(), Permission::denied);
}

TEST_F(NotifierTests, TestNotificationTexts) {
    // The post is there without a pump: unlike deliver(), test() does its work before returning,
    // since its result tells whether the post succeeded.
    EXPECT_TRUE(notifier.test());
    ASSERT_EQ(center->added.size(), 1u);
    EXPECT_EQ(
        center->added[0],
        (NotificationCenter::Request{
            "watch.test", "Quillmere Recorder の通知",
            "通知はこのように出ます。発表中は出さずにためて、終わってから出します", "watch"}));
    center->refused = {"watch.test"};
    EXPECT_FALSE(notifier.test());
}

TEST_F(NotifierTests, ClicksOpenTheMatchingSettings) {
    struct Case {
        std::string identifier;
        std::vector<std::string> opened;
    };
    // Only the two silence alerts lead to a privacy pane. The other identifiers, including an
    // unknown one, must open nothing.
    const Case cases[] = {
        {"watch.micSilent", {"Privacy_Microphone"}},
        {"watch.systemSilent", {"Privacy_ScreenCapture"}},
        {"watch.cannotSend", {}},
        {"watch.summary", {}},
        {"watch.test", {}},
        {"other", {}},
    };
    // The notifier installs this handler when it is constructed. Calling an empty std::function
    // would throw, so the test stops here if it is not set.
    ASSERT_TRUE(center->onClick);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // The fixture's callback appends to this list, so the previous case's anchor has to go
        // before the next click.
        opened.clear();
        center->onClick(c.identifier);
        EXPECT_EQ(opened, c.opened);
    }
}

TEST_F(NotifierTests, ADeliveryTaskOutlivingTheNotifierDoesNothing) {
    auto gone =
        std::make_unique<Notifier>(std::make_unique<FakeNotificationCenter>(center), main, nullptr);
    // Queues the delivery task but does not run it, so the notifier can be destroyed while the
    // task still waits.
    gone->deliver({}, {mic});
    gone.reset();
    // The result 1 shows that the task did run. It has to notice that its notifier is gone and
    // return without touching it.
    EXPECT_EQ(main->pump(), 1);
    EXPECT_TRUE(center->added.empty());
}

TEST(NotifierWithoutCenterTests, NothingIsEverPosted) {
    auto main = std::make_shared<testing::PumpMainExecutor>();
    Notifier notifier(nullptr, main, nullptr);
    EXPECT_FALSE(notifier.hasCenter());
    EXPECT_EQ(notifier.refreshPermission(), Permission::unknown);
    notifier.deliver({"watch.micSilent"}, {mic});
    // With no centre and no lookup function, deliver() queues nothing even though it was given
    // both a withdrawal and an alert.
    EXPECT_EQ(main->pump(), 0);
    EXPECT_FALSE(notifier.test());
}

/// The recorder may start before the desktop's notification service: it is looked for again at
/// each reading of the permission and at each post, and used once it answers.
TEST(NotifierWithoutCenterTests, AServiceThatAppearsLaterIsUsed) {
    auto main = std::make_shared<testing::PumpMainExecutor>();
    auto center = std::make_shared<FakeNotificationCenter::Shared>();
    bool running = false;
    int looks = 0;
    // The lookup captures by reference, so running and looks are declared before the notifier and
    // outlive it. Returning null means that no service answers yet.
    Notifier notifier(nullptr, main, nullptr, [&]() -> std::unique_ptr<NotificationCenter> {
        ++looks;
        if (!running)
            return nullptr;
        return std::make_unique<FakeNotificationCenter>(center);
    });
    EXPECT_EQ(notifier.refreshPermission(), Permission::unknown);
    EXPECT_FALSE(notifier.hasCenter());
    notifier.deliver({}, {});
    EXPECT_EQ(looks, 1);  // nothing to post, nothing looked for

    running = true;
    notifier.deliver({}, {mic});
    // Checked before the pump: the lookup happens inside deliver(), and only the post itself is
    // left to the task.
    EXPECT_TRUE(notifier.hasCenter());
    EXPECT_EQ(main->pump(), 1);
    ASSERT_EQ(center->added.size(), 1u);
    EXPECT_EQ(center->added[0].identifier, "watch.micSilent");
    EXPECT_EQ(notifier.refreshPermission(), Permission::allowed);
    // One look failed in the first refresh and one succeeded in deliver(). The refresh just above
    // reused the centre that was found, so the count stays at 2.
    EXPECT_EQ(looks, 2);
    EXPECT_TRUE(notifier.test());
}

}  // namespace
}  // namespace quillmere
