/*
 * Feeds hand-made pipeline events to an AppModel and checks what they do to its progress map, its
 * browser's rows, list and notice, its counts and the work it asks the pipeline for. Events enter
 * through the fake pipeline's stream, and feed pumps the main thread until they have been applied,
 * so the lines after it read finished state. Actions started on the model itself may run as tasks,
 * which the tests drive with settle. What is stored before make is there when the model first
 * loads; several tests store a recording later on purpose, to see how the model catches up.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {
namespace {

/// Feeds events through the fake pipeline's stream and waits until the listener has applied
/// them all (a marker event for an unknown recording comes last).
void feed(AppModelFixture& f, const std::vector<PipelineEvent>& events) {
    // Must differ from the ID of any recording a test stores, because feed waits on this key in
    // the progress map and then has it removed.
    constexpr std::int64_t marker = 987654;
    for (const auto& event : events)
        f.pipeline->stream->yield(event);
    // Relies on the stream keeping its order: once the marker shows in the progress map, the
    // events yielded before it have been applied too.
    f.pipeline->stream->yield(PipelineEvent::progress(marker, Stage::transcribe, 0));
    // A failed ASSERT returns from feed but not from the test that called it, so the caller's own
    // expectations still run.
    ASSERT_TRUE(f.main->pumpUntil([&] { return f.model->progress().contains(marker); }));
    // Takes the marker out again, so that a test can expect an empty progress map. Both marker
    // events come after the test's own, so neither may switch isProcessing back on after an idle
    // event.
    f.pipeline->stream->yield(PipelineEvent::finished(marker, Stage::transcribe));
    ASSERT_TRUE(f.main->pumpUntil([&] { return !f.model->progress().contains(marker); }));
}

// The model keys progress by recording ID while the browser's rows key it by source and start
// time, so checking both views of one recording takes both keys.
RowKey keyOf(const Recording& recording) { return {recording.source, recording.startedAt}; }

// Follows one recording through start, progress, failure, a skipped stage and idle, checking the
// model's map and the browser's row side by side.
TEST(AppModelPipelineTests, EventsDriveProcessingRowProgressAndTheCounts) {
    AppModelFixture f;
    auto ids = f.library.addRecording();
    auto& model = f.make();
    ASSERT_EQ(model.jobs().size(), 1u);
    auto key = keyOf(quillmere::testing::item(model.jobs(), 0));
    int processingChanges = 0;
    // Connected after make, so changes made while the model is being built are not counted.
    QObject::connect(&model, &AppModel::isProcessingChanged, [&] { ++processingChanges; });

    // The same start is sent twice: the second must leave the state alone, which the count of
    // exactly one change signal shows.
    feed(f, {PipelineEvent::started(ids.recordingID, Stage::transcribe),
             PipelineEvent::started(ids.recordingID, Stage::transcribe)});
    EXPECT_TRUE(model.isProcessing());
    EXPECT_EQ(processingChanges, 1);
    // A start carries no fraction, so the progress is nullopt rather than 0 until a progress event
    // brings a number.
    EXPECT_EQ(model.progress().at(ids.recordingID), (JobProgress{Stage::transcribe, std::nullopt}));
    EXPECT_EQ(model.browser().rowProgress().at(key),
              (JobProgress{Stage::transcribe, std::nullopt}));
    EXPECT_EQ(model.unfinishedCount(), f.library.store().unfinishedRecordingCount());

    feed(f, {PipelineEvent::progress(ids.recordingID, Stage::speakers, 0.5)});
    EXPECT_EQ(model.browser().rowProgress().at(key), (JobProgress{Stage::speakers, 0.5}));

    // A failure drops the recording's progress but not isProcessing, since the pipeline may go on
    // with other work until it reports idle. The failure text does not go to the notice line
    // either.
    feed(f, {PipelineEvent::failed(ids.recordingID, Stage::speakers, "だめ")});
    EXPECT_FALSE(model.progress().contains(ids.recordingID));
    EXPECT_FALSE(model.browser().rowProgress().contains(key));
    EXPECT_TRUE(model.isProcessing());
    EXPECT_FALSE(model.browser().notice());

    // A stage that went on without its result is told in the notice line, in its own words.
    const std::string skipped = "要約を作れませんでした（12/17 の会話）: 答えを使えませんでした";
    feed(f, {PipelineEvent::skipped(ids.recordingID, Stage::summarize, skipped)});
    EXPECT_EQ(model.browser().notice(), skipped);

    // No finish is sent for this start, so idle itself has to clear the entry left behind in both
    // progress maps.
    feed(f, {PipelineEvent::started(ids.recordingID, Stage::summarize), PipelineEvent::idle()});
    EXPECT_FALSE(model.isProcessing());
    EXPECT_TRUE(model.progress().empty());
    EXPECT_TRUE(model.browser().rowProgress().empty());
}

TEST(AppModelPipelineTests, AFinishedStageRaisesTheDetailRevisionOnlyForTheSelection) {
    AppModelFixture f;
    auto shown = f.library.addRecording();
    auto other = f.library.addRecording();
    auto& model = f.make();
    model.browser().setSelection(shown.conversationID);
    // Read after the selection is set, so whatever selecting does to the revision is not counted.
    auto before = model.browser().detailRevision();

    feed(f, {PipelineEvent::finished(other.recordingID, Stage::transcribe)});
    EXPECT_EQ(model.browser().detailRevision(), before);
    feed(f, {PipelineEvent::finished(shown.recordingID, Stage::transcribe)});
    EXPECT_EQ(model.browser().detailRevision(), before + 1);
}

TEST(AppModelPipelineTests, AFinishedRecordingRefreshesTheListOffTheMainThread) {
    // Declared before the fixture because the environment's callback holds a reference to it;
    // locals are destroyed in reverse order, so the queue outlives the model.
    std::vector<std::function<void()>> loads;
    AppModelFixture f;
    // Keeps list loads in a queue instead of running them, so the test decides when a read
    // happens. It has to be set before make, which queues the first load.
    f.environment.browser.lists = [&](std::function<void()> work) {
        loads.push_back(std::move(work));
    };
    // Moves the queue aside before running it, because a load may queue another one and growing
    // the vector would break the loop. Such a load waits for the next call.
    const auto runLoads = [&] {
        auto pending = std::move(loads);
        loads.clear();
        for (auto& load : pending)
            load();
    };
    f.library.addRecording();
    auto& model = f.make();
    runLoads();
    ASSERT_EQ(model.browser().conversations().size(), 1u);

    auto added = f.library.addRecording();
    feed(f, {PipelineEvent::finished(added.recordingID, Stage::transcribe)});
    // The event was applied on the main thread without reading the list there.
    EXPECT_EQ(model.browser().conversations().size(), 1u);
    EXPECT_FALSE(loads.empty());
    runLoads();
    ASSERT_EQ(model.browser().conversations().size(), 2u);
    // The newer conversation is expected at the top of the list.
    EXPECT_EQ(quillmere::testing::item(model.browser().conversations(), 0).id,
              added.conversationID);
}

TEST(AppModelPipelineTests, ProgressOfARecordingNotYetListedReachesItsRowAfterTheNextReload) {
    AppModelFixture f;
    auto& model = f.make();
    auto late = f.library.addRecording();  // stored after the jobs were loaded
    // Kept as a copy to build the row key from, since the model's job list does not hold this
    // recording yet.
    auto recording = *f.library.store().recording(late.recordingID);

    feed(f, {PipelineEvent::progress(late.recordingID, Stage::transcribe, 0.25)});
    EXPECT_EQ(model.progress().at(late.recordingID), (JobProgress{Stage::transcribe, 0.25}));
    // The model can store progress under the bare ID, but the row key needs the source and start
    // time, which it has not loaded yet.
    EXPECT_TRUE(model.browser().rowProgress().empty());

    auto next = f.library.addRecording();
    // The failure of a second recording makes the model reload its jobs, which brings in the late
    // one as well; its progress of 0.5 then finds a row.
    feed(f, {PipelineEvent::failed(next.recordingID, Stage::transcribe, "x"),
             PipelineEvent::progress(late.recordingID, Stage::transcribe, 0.5)});
    EXPECT_EQ(model.browser().rowProgress().at(keyOf(recording)),
              (JobProgress{Stage::transcribe, 0.5}));
}

TEST(AppModelPipelineTests, RetryClearsTheErrorAndWakesThePipeline) {
    AppModelFixture f;
    auto ids = f.library.addRecording();
    f.library.store().setError(ids.recordingID, "失敗");
    auto& model = f.make();
    // Read after make, so wake-ups during the start are left out of the comparison.
    auto kicks = f.pipeline->kicks;
    model.retry(quillmere::testing::item(model.jobs(), 0));
    f.settle();
    EXPECT_EQ(f.pipeline->kicks, kicks + 1);
    EXPECT_FALSE(quillmere::testing::item(model.jobs(), 0).error);
}

TEST(AppModelPipelineTests, TheFailedCountCoversTheWholeLibraryAndFollowsFailuresAndRetries) {
    AppModelFixture f;
    // One failure older than every recording the job list keeps still counts.
    auto oldest = f.library.addRecording();
    f.library.store().setError(oldest.recordingID, "言語データが入っていません");
    // Adds as many newer recordings as the job list holds, which pushes the failed one out of it.
    // A count taken from the list would give 0 here, not 1.
    for (std::int64_t i = 0; i < AppModel::jobsLimit; ++i)
        f.library.addRecording();
    auto& model = f.make();
    EXPECT_EQ(model.failedCount(), 1);
    int changes = 0;
    QObject::connect(&model, &AppModel::failedCountChanged, [&] { ++changes; });

    auto newest = f.library.addRecording();
    f.library.store().setError(newest.recordingID, "音声ファイルを読めませんでした");
    feed(f, {PipelineEvent::failed(newest.recordingID, Stage::transcribe, "x")});
    EXPECT_EQ(model.failedCount(), 2);
    EXPECT_EQ(changes, 1);

    // Read again from the store, so that the recording passed in carries the error set above.
    model.retry(*f.library.store().recording(newest.recordingID));
    // Checked before settle: the count has to fall within the call to retry itself.
    EXPECT_EQ(model.failedCount(), 1);
    f.settle();

    // Taken after settle, so the wake-up from the single retry is not mixed with that of
    // retryFailed, which is expected to wake the pipeline once.
    const auto kicks = f.pipeline->kicks;
    model.retryFailed();
    f.settle();
    EXPECT_EQ(model.failedCount(), 0);
    EXPECT_EQ(f.library.store().failedRecordingCount(), 0);
    EXPECT_FALSE(f.library.store().recording(oldest.recordingID)->error);
    EXPECT_EQ(f.pipeline->kicks, kicks + 1);
    // The three changes are 1 to 2 on the failure, 2 to 1 on the single retry and 1 to 0 on
    // retryFailed.
    EXPECT_EQ(changes, 3);
}

TEST(AppModelPipelineTests, TheRetranscribeMenuItemSendsThatConversationBack) {
    AppModelFixture f;
    auto ids = f.library.addRecording();
    auto& model = f.make();
    // Just the ID is filled in, which is enough for the menu item to know what to send back.
    Conversation conversation;
    conversation.id = ids.conversationID;
    auto items = model.extraMenuItems(conversation);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "文字起こしをやり直す");
    items[0].action();
    EXPECT_TRUE(f.pipeline->retranscribed.empty());  // runs as a task of its own
    f.settle();
    // The pipeline is handed the conversation's ID, not the recording's.
    EXPECT_EQ(f.pipeline->retranscribed, std::vector<std::int64_t>{ids.conversationID});
}

}  // namespace
}  // namespace quillmere::testing
