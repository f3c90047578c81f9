#include "QuillmerePipeline/Pipeline/Pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "QuillmereCore/System/DiagnosticLog.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Speakers/SpeakerDiarizer.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"
#include "QuillmerePipeline/Pipeline/FailureText.hpp"
#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"
#include "QuillmerePipeline/Text/WhisperCleanup.hpp"

namespace fs = std::filesystem;

namespace quillmere {

namespace {

/// Whisper's lines go through the same clean-up as every stored Whisper transcript.
WhisperTranscriber::Tidy whisperTidy() {
    WhisperTranscriber::Tidy tidy;
    tidy.clean = [](const std::string& text) { return WhisperCleanup::clean(text); };
    tidy.merge = [](const std::vector<SegmentDraft>& segments, double maxGap, double maxSeconds,
                    int maxChars) {
        return WhisperCleanup::merge(segments, maxGap, maxSeconds, maxChars);
    };
    return tidy;
}

Pipeline::Services completed(Pipeline::Services services, const AppPaths& paths) {
    if (!services.clock)
        services.clock = &Date::now;
    if (!services.sleep)
        services.sleep = [](double seconds) {
            // sleep_for waits on the steady clock and resumes after a signal.
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    if (!services.skipLine)
        services.skipLine = [](const std::string& line) { DiagnosticLog::write(line); };
    if (!services.removeFile)
        services.removeFile = [](const fs::path& file) {
            std::error_code ec;
            fs::remove(file, ec);
            return ec;
        };
    if (!services.whisperVariant)
        services.whisperVariant = [paths](const AppSettings& settings) {
            return Pipeline::installedVariant(paths, settings);
        };
    if (!services.transcriber)
        services.transcriber = std::make_shared<SystemSpeechTranscriber>(paths);
    if (!services.detector)
        services.detector = std::make_shared<VoiceActivityDetector>();
    if (!services.whisper) {
        WhisperTranscriber::Options options;
        options.tidy = whisperTidy();
        services.whisper = std::make_shared<WhisperTranscriber>(paths, options);
    }
    if (!services.diarizer)
        services.diarizer = std::make_shared<SpeakerDiarizer>(
            paths, [] { return std::make_shared<ClassicDiarizer>(); }, services.clock,
            SpeakerDiarizer::voicePrinter());
    if (!services.printer)
        services.printer = SpeakerDiarizer::voicePrinter();
    if (!services.languageModel)
        services.languageModel = std::make_shared<LocalLanguageModel>(paths);
    return services;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<Store> store) : Pipeline(std::move(store), Services{}) {}

Pipeline::Pipeline(std::shared_ptr<Store> store, Services services)
    : Pipeline(store, completed(std::move(services), store->paths), Completed{}) {}

Pipeline::Pipeline(std::shared_ptr<Store> store, Services services, Completed)
    : store_(std::move(store)), transcriber_(std::move(services.transcriber)),
      detector_(std::move(services.detector)), whisper_(std::move(services.whisper)),
      summarizer_(std::move(services.languageModel), 2200), diarizer_(std::move(services.diarizer)),
      printer_(std::move(services.printer)),
      whisperVariant_(std::move(services.whisperVariant)), clock_(std::move(services.clock)),
      sleep_(std::move(services.sleep)), skipLine_(std::move(services.skipLine)),
      removeFile_(std::move(services.removeFile)),
      queue_(std::make_unique<SerialQueue>("pipeline")) {}

Pipeline::~Pipeline() {
    stopping_ = true;
    // An engine run under way ends early; its recording keeps its stage for the next start.
    stop_.request_stop();
    // Joins the queue's thread once a running loop has seen `stopping_`.
    queue_.reset();
}

// MARK: waking

void Pipeline::kick() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (running_) {
            // The running loop may already have found nothing more to do; it looks at this flag
            // before it goes idle and makes one more pass, so this wake-up is not lost.
            runAgain_ = true;
            return;
        }
        running_ = true;
    }
    queue_->post([this] { runLoop(); });
}

bool Pipeline::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void Pipeline::runUntilIdle() {
    bool runHere = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            running_ = runHere = true;
    }
    if (runHere) {
        runLoop();
        return;
    }
    while (isRunning())
        sleep_(pollSeconds);
}

// MARK: the run loop

void Pipeline::runLoop() {
    const auto lockFile = store_->paths.root / "pipeline.lock";
    LoopState state;
    for (;;) {
        // Another process of the same library holds the lock: it does the work.
        bool locked = false;
        if (auto lock = ProcessLock::acquire(lockFile)) {
            locked = true;
            if (!std::exchange(leftoversSwept_, true))
                sweepLeftoverAudio();
            while (!stopping_ && pass(state)) {
            }
            if (!stopping_ && !state.storeFailing())
                sweepExpired();
            // The heavy models are held for one run of the loop only, so that an idle
            // application gives their memory back.
            transcriber_->unload();
            whisper_->unload();
            diarizer_->unload();
        }
        std::lock_guard guard(mutex_);
        // Decided under the same lock that `kick` takes, so that a wake-up either finds the
        // loop running and asks for another pass, or finds it ended and starts a new one.
        const bool again = locked && runAgain_ && !stopping_ && !state.storeFailing();
        runAgain_ = false;
        if (!again) {
            // Yielded before a new loop can start, so that its events come after this one.
            events_->yield(PipelineEvent::idle());
            running_ = false;
            if (locked && !stopping_)
                scheduleRetryWake();
            return;
        }
    }
}

bool Pipeline::pass(LoopState& state) {
    for (;;) {
        if (stopping_ || state.storeFailing())
            return false;
        std::vector<Chunk> waiting;
        try {
            waiting = store_->chunksToDetect();
        } catch (...) {
            // An unreadable list counts as empty.
        }
        const Chunk* next = nullptr;
        const auto at = now();
        for (const auto& chunk : waiting)
            if (!state.skippedChunks.contains(chunk.id) && !waitsForRetry(chunk, at)) {
                next = &chunk;
                break;
            }
        if (!next)
            break;
        detect(*next, state);
    }
    if (state.storeFailing())
        return false;
    assembleChunks(now());

    std::vector<Recording> pending;
    try {
        pending = store_->pendingRecordings();
    } catch (...) {
        // An unreadable list counts as empty.
    }
    for (const auto& recording : pending)
        if (!state.skippedRecordings.contains(recording.id)) {
            process(recording, state);
            return !state.storeFailing();
        }
    return false;
}

void Pipeline::process(const Recording& recording, LoopState& state) {
    const auto id = recording.id;
    const auto stage = recording.stage;
    events_->yield(PipelineEvent::started(id, stage));
    if (stage == Stage::done)
        return;
    try {
        const auto settings = store_->loadSettings();
        const auto next = runStage(recording, settings);
        store_->setStage(id, next);
        state.unrecordedInARow = 0;
        events_->yield(PipelineEvent::finished(id, stage));
    } catch (...) {
        // Cut short by the pipeline's end: the stage runs again at the next start.
        if (stopping_)
            return;
        const auto text = failureText("録音 " + std::to_string(id));
        try {
            store_->setError(id, text);
            state.unrecordedInARow = 0;
        } catch (...) {
            // Without its error the recording would be pending again at once; it waits for the
            // next run of the loop instead.
            state.skippedRecordings.insert(id);
            ++state.unrecordedInARow;
        }
        events_->yield(PipelineEvent::failed(id, stage, text));
    }
}

Stage Pipeline::runStage(const Recording& recording, const AppSettings& settings) {
    switch (recording.stage) {
    case Stage::transcribe:
        return transcribe(recording, settings);
    case Stage::speakers:
        identifySpeakers(recording, settings, Stage::speakers);
        return settings.autoSummary && summarizer_.availability().available ? Stage::summarize
                                                                            : Stage::extra;
    case Stage::summarize:
        return summarize(recording);
    case Stage::extra:
        return extra(recording, settings);
    case Stage::store:
        return archive(recording, settings);
    case Stage::done:
        break;
    }
    return Stage::done;
}

namespace {
/// "<uuid>.<ext>" in lower case, as the importer, the receiver and the local chunks name files.
bool namedByLibrary(const fs::path& file) {
    const std::string stem = file.stem().string();
    if (stem.size() != 36 || file.extension().string().size() < 2)
        return false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
}  // namespace

void Pipeline::sweepLeftoverAudio() {
    std::set<std::string> named;
    try {
        for (const auto& row : store_->db.query(
                 "SELECT audio_path FROM recordings WHERE audio_path IS NOT NULL UNION "
                 "SELECT audio_path FROM chunks WHERE audio_path IS NOT NULL"))
            if (auto path = row.string("audio_path"))
                named.insert(fs::path(*path).lexically_normal().generic_string());
    } catch (const std::exception&) {
        return;  // without the rows nothing can be told to be left over
    }
    const fs::path audio = store_->paths.audio();
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(audio, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (!it->is_regular_file(statusError) || it->is_symlink(statusError) ||
            !namedByLibrary(it->path()))
            continue;
        const auto written = fs::last_write_time(it->path(), statusError);
        if (statusError || written >= madeAt_)
            continue;
        if (!named.contains(it->path().lexically_relative(audio).generic_string()))
            leftovers.push_back(it->path());
    }
    for (const auto& file : leftovers) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

void Pipeline::sweepExpired() {
    const auto at = now();
    try {
        auto purged = store_->purgeTrash(trashDays, at);
        // Conversations deleted before a failure are gone for good, so their files go too.
        store_->deleteAudioFiles(purged.audioPaths);
    } catch (...) {
    }

    std::vector<Recording> expired;
    try {
        expired = store_->expiredRecordings(at);
    } catch (...) {
        return;
    }
    for (const auto& recording : expired) {
        if (stopping_)
            return;
        if (recording.audioPath) {
            const auto file = audioFile(recording.audioPath);
            // A file that cannot be removed keeps its row, so the next sweep tries again; a
            // path that would leave the audio folder names no file of ours.
            if (file && removeFile(*file))
                continue;
        }
        try {
            store_->markAudioDeleted(recording.id);
        } catch (...) {
        }
    }
}

void Pipeline::scheduleRetryWake() {
    // Called with `mutex_` held, as the loop ends: its map is no longer touched until the next
    // loop starts, which needs the same lock.
    const auto at = now();
    std::optional<Date> earliest;
    for (auto entry = chunkRetries_.begin(); entry != chunkRetries_.end();) {
        // A pause that is over holds nothing back any more.
        if (!(at < entry->second.at)) {
            entry = chunkRetries_.erase(entry);
            continue;
        }
        if (!earliest || entry->second.at < *earliest)
            earliest = entry->second.at;
        ++entry;
    }
    if (!earliest || (wakeAt_ && at < *wakeAt_ && !(*earliest < *wakeAt_)))
        return;
    wakeAt_ = earliest;
    const double seconds =
        std::clamp(earliest->secondsSince1970 - at.secondsSince1970, 1.0, 86400.0);
    auto timer = std::make_shared<asio::steady_timer>(
        queue_->context(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
    // The handler runs on the pipeline's queue, which the destructor joins before anything it
    // uses goes away; a timer still pending then is dropped with the queue.
    timer->async_wait([this, timer, wake = *earliest](const std::error_code& error) {
        if (error || stopping_)
            return;
        {
            std::lock_guard lock(mutex_);
            if (wakeAt_ == wake)
                wakeAt_.reset();
        }
        kick();
    });
}

// MARK: helpers

std::optional<fs::path> Pipeline::audioFile(const std::optional<std::string>& path) const {
    if (!path)
        return std::nullopt;
    return store_->paths.audioURL(*path);
}

std::error_code Pipeline::removeFile(const fs::path& file) const {
    const auto ec = removeFile_(file);
    if (!ec)
        return {};
    std::error_code existsError;
    if (!fs::exists(fs::symlink_status(file, existsError)) && !existsError)
        return {};
    return ec;
}

void Pipeline::skip(const std::string& line) const { skipLine_(line); }

std::string Pipeline::failureText(const std::string& about) const {
    const std::exception_ptr error = std::current_exception();
    if (const auto line = FailureText::technical(error))
        skip(about + ": " + *line);
    return FailureText::of(error);
}

}  // namespace quillmere
