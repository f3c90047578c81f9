/*
 * Drives a recorder model through its watch checks with time passed in by hand, so thresholds are
 * crossed without waiting. The fixture's fields feed the model through environment callbacks that
 * read them at each call, so a test changes the world by assigning a field and then checking
 * again. Results come back through the shared notification record, the stored settings and the
 * query counter. Work queued for the main loop runs only when pumped, so posted or withdrawn
 * notifications are read after a pump.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereRecorderTests/Fakes/FakeNotificationCenter.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"

namespace quillmere {
namespace {

using Kind = WatchAlerts::Kind;

/// A recording recorder whose library cannot be reached, with a fake notification centre,
/// presentation probe and process list.
struct RecorderModelWatchTests : ::testing::Test {
    testing::RecorderModelHarness harness;
    // Shared with every centre the factory makes: the model owns its centre, while the test keeps
    // reading what was added and removed here.
    std::shared_ptr<testing::FakeNotificationCenter::Shared> center =
        std::make_shared<testing::FakeNotificationCenter::Shared>();
    PresentationCheck::Snapshot screen;
    int processQueries = 0;
    bool othersPlay = true;
    bool reachable = false;

    // Settings and the status hook must be in place before the model is created. The callbacks
    // capture the fixture, so the model must not outlive it.
    std::shared_ptr<RecorderModel> make() {
        harness.settings[std::string(RecorderModel::consentKey)] = "1";
        harness.settings[std::string(RecorderModel::systemAudioKey)] = "1";
        // The library is paired and approved in every status, which leaves `reachable` as the one
        // thing that decides whether sending has a problem.
        harness.shapeStatus = [this](Sender::Status& status) {
            status.library = Card::make("0123456789abcdef", "書斎の Mac", "", Date(0));
            status.libraryStatus = Box::PairingStatus::approved;
            status.reachable = reachable;
        };
        auto environment = harness.environment();
        environment.makeNotificationCenter = [this] {
            return std::unique_ptr<NotificationCenter>(
                std::make_unique<testing::FakeNotificationCenter>(center));
        };
        environment.presentationSnapshot = [this] { return screen; };
        environment.othersPlayingOutput = [this] {
            ++processQueries;
            return othersPlay;
        };
        auto model = RecorderModel::create(environment);
        harness.main->pump();
        return model;
    }
    // One tick and the work it queued, so the model takes in the current sender status before the
    // next check.
    void cycle(RecorderModel& model) {
        model.tick();
        harness.main->pump();
    }
    std::vector<std::string> added() const {
        std::vector<std::string> identifiers;
        for (const auto& request : center->added)
            identifiers.push_back(request.identifier);
        return identifiers;
    }
};

TEST_F(RecorderModelWatchTests, ALastingSendProblemIsPostedAndStoredAndWithdrawnWhenItEnds) {
    auto model = make();
    ASSERT_EQ(model->state(), RecorderModel::State::recording);
    cycle(*model);
    const Date start = harness.now;
    model->checkWatch(start);
    harness.main->pump();
    EXPECT_TRUE(added().empty());

    // One second past the limit, counted from the check at `start`, which saw the problem but
    // posted nothing.
    model->checkWatch(start.adding(WatchAlerts::cannotSendAfter + 1));
    harness.main->pump();
    EXPECT_EQ(added(), std::vector<std::string>{"watch.cannotSend"});
    const auto stored = harness.stored(*model, RecorderModel::notifyShownKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(
        RecorderModel::decodeShown(stored),
        (std::map<Kind, Date>{{Kind::cannotSend, start.adding(WatchAlerts::cannotSendAfter + 1)}}));

    // The problem ends: the notification goes, and the stored times stay as they were.
    model->sender()->store->setSettingValue(RecorderModel::notifyShownKey, "{\"micSilent\":5}");
    // The marker stored just above differs from what the model wrote, so any rewrite of the times
    // during the withdrawal would show in the last expectation.
    reachable = true;
    cycle(*model);
    model->checkWatch(start.adding(WatchAlerts::cannotSendAfter + 20));
    harness.main->pump();
    ASSERT_FALSE(center->removed.empty());
    EXPECT_EQ(center->removed.back(), std::vector<std::string>{"watch.cannotSend"});
    EXPECT_EQ(harness.stored(*model, RecorderModel::notifyShownKey), "{\"micSilent\":5}");
}

TEST_F(RecorderModelWatchTests, WhilePresentingAlertsAreHeldAndThePresentationIsPublished) {
    screen.mirroring = true;
    auto model = make();
    cycle(*model);
    const Date start = harness.now;
    model->checkWatch(start);
    model->checkWatch(start.adding(WatchAlerts::cannotSendAfter + 1));
    harness.main->pump();
    ASSERT_TRUE(model->presenting().has_value());
    EXPECT_EQ(model->presenting()->kind, PresentationCheck::Reason::Kind::mirroring);
    EXPECT_TRUE(model->holdingAlerts());
    EXPECT_TRUE(added().empty());

    screen.mirroring = false;
    // The held alert is not lost: the first check after mirroring ends posts it, once.
    model->checkWatch(start.adding(WatchAlerts::cannotSendAfter + 20));
    harness.main->pump();
    EXPECT_EQ(model->presenting(), std::nullopt);
    EXPECT_FALSE(model->holdingAlerts());
    EXPECT_EQ(added().size(), 1u);
}

TEST_F(RecorderModelWatchTests, TheProcessListIsAskedOnlyForLongSilenceWithItsKindOn) {
    auto model = make();
    ASSERT_TRUE(harness.capture);
    ASSERT_TRUE(model->includeSystemAudio());
    // The limit is inclusive: 29.9 seconds asks nothing, 30 asks once. The count is read without a
    // pump, so the query has to happen inside the check itself.
    harness.capture->silentSeconds = 29.9;
    model->checkWatch(harness.now);
    EXPECT_EQ(processQueries, 0);
    harness.capture->silentSeconds = 30;
    model->checkWatch(harness.now);
    EXPECT_EQ(processQueries, 1);

    // A settings change is stored and checked at once, here with the kind switched off.
    WatchSettings settings;
    settings.enabled.erase(Kind::systemSilent);
    model->setWatchSettings(settings);
    EXPECT_EQ(model->watchSettings(), settings);
    EXPECT_EQ(harness.stored(*model, WatchSettings::key), settings.json());
    // Silence is still at 30 seconds, so only the switched-off kind keeps the count at 1; the
    // default settings turn it on again and the count becomes 2.
    EXPECT_EQ(processQueries, 1);
    model->setWatchSettings(WatchSettings());
    EXPECT_EQ(processQueries, 2);
}

TEST_F(RecorderModelWatchTests, WithoutTheLibraryNothingIsCheckedOrDelivered) {
    // Must be set before `make()`, since the sender is opened while the model is created.
    harness.senderError = "壊れています";
    screen.mirroring = true;
    auto model = make();
    model->checkWatch(harness.now.adding(100'000));
    model->setWatchSettings(WatchSettings());
    harness.main->pump();
    // Mirroring is on, so a check that ran would have published a presentation here.
    EXPECT_EQ(model->presenting(), std::nullopt);
    EXPECT_FALSE(model->holdingAlerts());
    EXPECT_TRUE(center->added.empty());
    EXPECT_TRUE(center->removed.empty());
    EXPECT_EQ(processQueries, 0);
}

}  // namespace
}  // namespace quillmere
