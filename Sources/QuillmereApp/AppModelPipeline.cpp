// The pipeline's event stream turned into what the user sees, and the actions that put
// recordings back into the pipeline.

#include "QuillmereApp/AppModel.hpp"

#include <chrono>
#include <exception>

#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

// Must run once the model is owned by a shared_ptr, since weak_from_this gives an empty pointer
// before that and each event would then be dropped.
void AppModel::listenPipeline() {
    // The stream is read on a thread of its own; each event is applied whole on the main thread,
    // in the stream's order, before the next one is.
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The thread gets its own copies of the stream and the main runner and only a weak pointer to
    // the model, so it neither reads the model's fields nor keeps it alive.
    auto events = pipeline_->events();
    auto main = environment_.main;
    listener_ = std::jthread([weak, events, main](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The 200 ms limit brings the loop back to the stop token when no event comes;
            // jthread's destructor asks for the stop and joins.
            auto event = events->next(std::chrono::milliseconds(200));
            if (!event)
                continue;
            main->post([weak, event = *event] {
                if (auto self = weak.lock())
                    self->apply(event);
            });
        }
    });
}

// Needs store_ to be set, which the callers here check first. Only the idle event passes true:
// with nothing running, an unreadable count falls to 0, while elsewhere the last count stays.
void AppModel::loadUnfinishedCount(bool zeroOnFailure) {
    try {
        setUnfinishedCount(store_->unfinishedRecordingCount());
    } catch (const std::exception&) {
        if (zeroOnFailure)
            setUnfinishedCount(0);
    }
    // An unreadable count keeps the failures shown: saying none failed could be untrue.
    try {
        setFailedCount(store_->failedRecordingCount());
    } catch (const std::exception&) {
    }
}

void AppModel::loadJobs() {
    if (!store_)
        return;
    try {
        setJobs(store_->recentRecordings(jobsLimit));
    } catch (const std::exception&) {
        // The list keeps what it showed.
    }
}

void AppModel::apply(const PipelineEvent& event) {
    if (!store_)
        return;
    using Kind = PipelineEvent::Kind;
    switch (event.kind) {
    case Kind::started:
        setIsProcessing(true);
        loadUnfinishedCount(false);
        // The stage is known but no fraction yet, so the fraction is left empty rather than 0.
        setProgress(event.recordingID, JobProgress{event.stage, std::nullopt});
        break;
    case Kind::progress:
        setProgress(event.recordingID, JobProgress{event.stage, event.fraction});
        break;
    case Kind::finished: {
        // Cleared before loadJobs, because setProgress finds the list row through jobs_ and the
        // reloaded, limited list may no longer hold this recording.
        setProgress(event.recordingID, std::nullopt);
        loadUnfinishedCount(false);
        loadJobs();
        std::optional<std::int64_t> conversation;
        try {
            conversation = store_->conversationID(event.recordingID);
        } catch (const std::exception&) {
        }
        // A failed lookup leaves conversation empty, so the open detail is not reloaded; the list
        // is refreshed either way.
        if (conversation && browser_->selection() == conversation)
            raiseDetailRevision();
        browser_->refreshKeepingSearch();
        break;
    }
    case Kind::failed:
        setProgress(event.recordingID, std::nullopt);
        loadUnfinishedCount(false);
        loadJobs();
        break;
    case Kind::skipped:
        notice(event.message);
        break;
    case Kind::idle:
        setIsProcessing(false);
        loadUnfinishedCount(true);
        if (!progress_.empty()) {
            progress_.clear();
            emit progressChanged();
        }
        // Drops the progress of all rows at once, including rows whose recording has left jobs_
        // and which setProgress could no longer find.
        browser_->setRowProgress({});
        reloadAll();
        break;
    }
}

// Keeps two views in step: progress_ by recording id, and the browser's rows by source and start
// time. An empty value removes the entry from both.
void AppModel::setProgress(std::int64_t recordingID, std::optional<JobProgress> value) {
    if (value)
        progress_[recordingID] = *value;
    else
        progress_.erase(recordingID);
    emit progressChanged();

    const Recording* recording = nullptr;
    for (const auto& job : jobs_) {
        if (job.id == recordingID) {
            recording = &job;
            break;
        }
    }
    // Without the job there is no source and start time to build the row key from, so only
    // progress_ changes.
    if (!recording)
        return;
    RowKey key{recording->source, recording->startedAt};
    const auto& rows = browser_->rowProgress();
    auto found = rows.find(key);
    std::optional<JobProgress> current;
    if (found != rows.end())
        current = found->second;
    if (current != value)
        browser_->setRowProgress(key, value);
}

void AppModel::retry(const Recording& recording) {
    if (refusesWrites())
        return;
    if (store_) {
        try {
            // A failed write is not reported: the lists are read again and the pipeline is woken
            // regardless, so the screen shows what the store holds.
            store_->retry(recording.id);
        } catch (const std::exception&) {
        }
        loadJobs();
        loadUnfinishedCount(false);
    }
    onMain([](AppModel& self) { self.wakePipeline(); });
}

void AppModel::retryFailed() {
    if (refusesWrites())
        return;
    if (store_) {
        try {
            store_->retryFailed();
        } catch (const std::exception&) {
        }
        loadJobs();
        loadUnfinishedCount(false);
    }
    onMain([](AppModel& self) { self.wakePipeline(); });
}

void AppModel::retranscribe(std::int64_t conversationID) {
    if (refusesWrites())
        return;
    auto pipeline = pipeline_;
    // The first function runs off the main thread and uses only its captures; the second gets the
    // model back and reloads the jobs. The bool carries no meaning, it only gives the runner a
    // result to pass on.
    inBackground<bool>(
        [pipeline, conversationID] {
            if (pipeline) {
                try {
                    pipeline->retranscribe(conversationID);
                } catch (const std::exception&) {
                    // The lists show what the library holds.
                }
            }
            return true;
        },
        [](AppModel& self, bool) { self.loadJobs(); });
}

}  // namespace quillmere
