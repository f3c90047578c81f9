#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Stage.hpp"

namespace quillmere {

/// What the pipeline reports about its work, in the order it happens.
struct PipelineEvent {
    enum class Kind {
        started,   // a stage of a recording begins; `stage` is the recording's stage then
        progress,  // an engine run or a diarization got this far (`fraction`, 0 to 1)
        finished,  // the stage succeeded and the next one is stored; `stage` is the one that ran
        failed,    // the stage failed; `message` is the failure text stored on the recording
        skipped,   // the stage went on without its result; `message` says why, to the user
        idle,      // the run loop has ended, or found the library's lock taken
    };

    Kind kind = Kind::idle;
    std::int64_t recordingID = 0;
    Stage stage = Stage::transcribe;
    double fraction = 0;
    std::string message;

    static PipelineEvent started(std::int64_t id, Stage stage) {
        return {Kind::started, id, stage, 0, {}};
    }
    static PipelineEvent progress(std::int64_t id, Stage stage, double fraction) {
        return {Kind::progress, id, stage, fraction, {}};
    }
    static PipelineEvent finished(std::int64_t id, Stage stage) {
        return {Kind::finished, id, stage, 0, {}};
    }
    static PipelineEvent failed(std::int64_t id, Stage stage, std::string message) {
        return {Kind::failed, id, stage, 0, std::move(message)};
    }
    static PipelineEvent skipped(std::int64_t id, Stage stage, std::string message) {
        return {Kind::skipped, id, stage, 0, std::move(message)};
    }
    static PipelineEvent idle() { return {}; }

    /// A short readable form for test traces: "started 3 transcribe", "progress 3 extra 0.5",
    /// "failed 3 store: …", "skipped 3 summarize: …", "idle".
    std::string debugText() const;

    bool operator==(const PipelineEvent&) const = default;
};

/// The pipeline's event stream: any thread may add to it, one consumer reads it. It keeps only
/// the newest `capacity` undelivered events, so adding never blocks and a consumer that lags
/// loses the oldest ones. It never ends while its pipeline exists.
class PipelineEventStream {
public:
    static constexpr std::size_t capacity = 256;

    /// Adds an event, dropping the oldest undelivered one when the buffer is full.
    void yield(PipelineEvent event);
    /// The oldest undelivered event, waiting at most `timeout` for one; absent on time-out.
    std::optional<PipelineEvent> next(std::chrono::milliseconds timeout);
    /// Every undelivered event, oldest first, without waiting.
    std::vector<PipelineEvent> drain();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<PipelineEvent> buffer_;
};

}  // namespace quillmere
