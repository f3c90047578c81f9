#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/PipelineService.hpp"
#include "QuillmereUI/Player/FakeFilePlayer.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere::testing {

/// A pipeline that does nothing but count what it was asked and replay the events a test feeds.
class FakePipeline : public PipelineService {
public:
    std::shared_ptr<PipelineEventStream> stream = std::make_shared<PipelineEventStream>();
    int kicks = 0;
    std::int64_t backfillCount = 0;
    std::vector<std::string> backfilled;
    std::vector<std::int64_t> retranscribed;

    std::shared_ptr<PipelineEventStream> events() override { return stream; }
    void kick() override { ++kicks; }
    std::int64_t backfill(const std::string& engine) override {
        backfilled.push_back(engine);
        return backfillCount;
    }
    std::int64_t backfillSpeakers() override { return 0; }
    void retranscribe(std::int64_t id) override { retranscribed.push_back(id); }
    void makeMinutes(std::int64_t, const std::function<void(double)>&) override {}
    void prepareSpeakerModels() override {}
    /// What the fake says stands in the way of minutes; none by default.
    std::optional<std::string> minutesReason;
    std::optional<std::string> minutesUnavailableReason() override { return minutesReason; }
};

/// A model on a test library with a fake pipeline, a pumped main thread, background work and
/// timers held until the test releases them, and a silent player. The login item and the
/// browser are stand-ins that note what they were asked: no test writes into the user's
/// autostart folder or starts a browser unless it asks for the real parts.
class AppModelFixture {
public:
    struct Timer {
        double seconds = 0;
        std::function<void()> work;
    };

    AppModelFixture();

    /// Creates the model with the environment as the test left it.
    AppModel& make();
    /// Runs held background work (oldest first) and the main thread until both are quiet.
    void settle();
    /// Runs the main thread only.
    void pump() { main->pump(); }
    /// Gives the model the real login item, for a test that points `XDG_CONFIG_HOME` at a
    /// temporary folder first; a test that has not fails instead of reaching the user's own.
    void useRealLoginItem();

    TestLibrary library;
    std::shared_ptr<PumpMainExecutor> main = std::make_shared<PumpMainExecutor>();
    std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
    std::shared_ptr<FakeFilePlayers> players = std::make_shared<FakeFilePlayers>();
    std::deque<std::function<void()>> background;
    std::vector<Timer> timers;
    /// The stand-in login item: whether it is on, and every switch the model asked for.
    bool loginItem = false;
    std::vector<bool> loginItemSwitches;
    /// The web addresses handed to the stand-in browser, in order.
    std::vector<std::string> openedURLs;
    AppEnvironment environment;
    std::shared_ptr<AppModel> model;
};

}  // namespace quillmere::testing
