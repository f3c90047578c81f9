#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "QuillmereCore/Chunks/ChunkSegmenter.hpp"
#include "QuillmereCore/Records/Chunk.hpp"
#include "QuillmereCore/Records/Recording.hpp"
#include "QuillmereCore/Records/Stage.hpp"
#include "QuillmereCore/Store/AppSettings.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmerePipeline/Speakers/SpeakerDiarizing.hpp"
#include "QuillmerePipeline/Engines/SpeechDetecting.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscribing.hpp"
#include "QuillmerePipeline/Language/LanguageModel.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipeline/Pipeline/PipelineEvent.hpp"

namespace quillmere {

/// The main application's processing engine: it finds speech in waiting chunks, joins chunk
/// spans into always-on recordings, and drives every recording of the library through its
/// stages (transcribe, speakers, summarize, extra, store), one stage of one recording at a time,
/// reporting on its event stream.
///
/// The run loop runs on the pipeline's own queue (or on the thread of `runUntilIdle`); only one
/// loop exists at a time, and a process lock ("pipeline.lock" in the data root) keeps a second
/// process on the same library out. The on-demand operations (minutes, re-transcription,
/// backfills, speaker models) run on the caller's thread, interleaved with a running loop; both
/// meet only in the store. Every public operation may be called from any thread.
///
///     auto pipeline = std::make_unique<Pipeline>(store);
///     pipeline->kick();                       // after imports, retries, engine changes …
///     while (auto e = pipeline->events()->next(1s)) show(*e);
class Pipeline {
public:
    /// What the pipeline works with; anything left empty gets the real one.
    struct Services {
        /// The system speech engine ("apple"): transcription.
        std::shared_ptr<SystemSpeechTranscribing> transcriber;
        /// Chunk speech detection: the voice-activity detector by default, which hears speech in
        /// any language, so that no chunk is retired as silent because an engine lacks the
        /// user's language.
        std::shared_ptr<SpeechDetecting> detector;
        /// The Whisper engine, with its model kept for one run of the loop.
        std::shared_ptr<WhisperTranscribing> whisper;
        /// The speaker diarizer, with its engine kept for one run of the loop.
        std::shared_ptr<SpeakerDiarizing> diarizer;
        /// Measures voices' prints again from a recording and their turns, for voices stored
        /// with prints of an older form: the voice printer by default.
        using Printer = std::function<std::map<std::string, std::vector<float>>(
            const std::filesystem::path& audio,
            const std::map<std::string, std::vector<TimeRange>>& turns)>;
        Printer printer;
        /// The on-device language model of titles, summaries and minutes.
        std::shared_ptr<LanguageModel> languageModel;
        /// The installed Whisper variant to run for the settings: the chosen one when installed,
        /// else an installed one, or none (the models folder by default). Asked again right
        /// before every Whisper run, since a model may be deleted at any time.
        std::function<std::optional<std::string>(const AppSettings& settings)> whisperVariant;
        /// The current time: trash and expiry sweeps, chunk planning, speaker times, the
        /// diarizer's back-off.
        std::function<Date()> clock;
        /// Waits this many seconds (on a monotonic clock; `runUntilIdle` polls with it).
        std::function<void(double seconds)> sleep;
        /// Writes one line (without its line break) of the log: skipped steps, and the technical
        /// line behind a failure that the user is told in our words. The diagnostic log
        /// (standard error) by default.
        std::function<void(const std::string& line)> skipLine;
        /// Removes one audio file and gives the file system's error; tests put a failing one in
        /// its place.
        std::function<std::error_code(const std::filesystem::path& file)> removeFile;
    };

    /// How long `runUntilIdle` waits between looks at a loop run by someone else.
    static constexpr double pollSeconds = 0.2;
    /// Conversations stay in the trash this many days.
    static constexpr std::int64_t trashDays = 30;
    /// A chunk whose detection or assembly failed this many times is given up, with its audio.
    static constexpr std::int64_t chunkAttempts = Chunk::attemptLimit;
    /// How long a chunk waits after its `failures`-th failure before it is tried again: one
    /// minute, doubled with every further failure (1, 2, 4, 8, 16 minutes), so that a fault that
    /// passes by itself is waited out instead of being met again within the same moment.
    static double chunkRetryPause(std::int64_t failures);
    /// Failures that cannot be recorded in a row before a loop gives up on the store.
    static constexpr int storeFailureLimit = 3;
    /// The title prefix that marks always-on recordings made from chunk spans.
    static constexpr std::string_view chunkTitlePrefix = "常時録音_";
    /// General errors of the pipeline (domain "Quillmere").
    static constexpr std::int64_t noAudioCode = 10;
    static constexpr std::int64_t noEngineCode = 11;

    explicit Pipeline(std::shared_ptr<Store> store);
    Pipeline(std::shared_ptr<Store> store, Services services);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    /// Ends a running loop, cutting an engine run short, and waits for it; the recording it
    /// worked on keeps its stage and shows no failure.
    ~Pipeline();

    /// The event stream; the application reads it for the life of the process.
    const std::shared_ptr<PipelineEventStream>& events() const { return events_; }

    /// Wakes the pipeline and returns at once. Wake-ups coalesce: while a loop runs no second one
    /// starts, but the running loop makes one more pass before it goes idle, so work stored at
    /// any moment is found.
    void kick();
    /// Whether a loop is under way or about to start.
    bool isRunning() const;
    /// Runs the loop on the calling thread, or, when one is already running, waits (polling
    /// every 0.2 s) until it has ended.
    void runUntilIdle();

    /// Writes minutes with the language model for one engine's transcript, or (no engine) for
    /// every engine that has lines, in the order of the engines setting. Progress goes from 0 to
    /// 1 over all engines. Every engine is tried; the first failure is thrown afterwards, except
    /// that lines that cannot be read stop it at once.
    void makeMinutes(std::int64_t conversationID, const std::optional<std::string>& engine,
                     const std::function<void(double)>& progress = {});
    /// Sends the conversation's recording back to transcription: every transcript but "apple"'s
    /// is deleted (that one stays until it is replaced). Throws the store's errors.
    void retranscribe(std::int64_t conversationID);
    /// Queues the finished recordings whose speakers were never identified; returns how many,
    /// and wakes the pipeline. Throws the store's errors.
    std::int64_t backfillSpeakers();
    /// Queues the finished recordings that lack a transcript of `engine`; returns how many, and
    /// wakes the pipeline. Throws the store's errors.
    std::int64_t backfill(const std::string& engine);
    /// Measures again, from their recordings' audio, the voices whose prints are of another
    /// form than the library's current one, so that they are compared with the current prints
    /// again; a voice whose audio is gone stays set aside. Returns how many conversations had
    /// their names rewritten. Throws the store's errors.
    std::int64_t remeasureVoicePrints();
    /// Makes the speaker models ready; they are let go at once unless a loop runs. Throws the
    /// diarizer's errors.
    void prepareSpeakerModels();

    /// The engines of the settings that can run now, in the settings' order: "apple" always,
    /// "whisper" when a Whisper model is installed; other names are dropped.
    std::vector<std::string> usableEngines(const AppSettings& settings) const;
    /// The Whisper variant to run: the chosen one when installed, else an installed one.
    std::optional<std::string> whisperVariant(const AppSettings& settings) const;
    /// The same, read from the models folder of `paths`.
    static std::optional<std::string> installedVariant(const AppPaths& paths,
                                                       const AppSettings& settings);

    /// "常時録音_" + the span's local start time as yyyyMMdd_HHmmss + ".m4a".
    static std::string chunkTitle(const ChunkSegmenter::Span& span);

private:
    /// What one run of the loop remembers: items whose failure could not even be stored (they
    /// would otherwise be taken again at once), and how many such failures came in a row.
    struct LoopState {
        std::set<std::int64_t> skippedRecordings;
        std::set<std::int64_t> skippedChunks;
        int unrecordedInARow = 0;
        bool storeFailing() const { return unrecordedInARow >= storeFailureLimit; }
    };

    struct Completed {};
    Pipeline(std::shared_ptr<Store> store, Services services, Completed);

    void runLoop();
    bool leftoversSwept_ = false;
    /// Received chunks whose audio was not yet in place at their first detection.
    std::set<std::int64_t> awaitedAudio_;
    std::filesystem::file_time_type madeAt_ = std::filesystem::file_time_type::clock::now();
    /// Detection of every waiting chunk, one assembly, one stage; false when nothing was left.
    bool pass(LoopState& state);
    void process(const Recording& recording, LoopState& state);
    Stage runStage(const Recording& recording, const AppSettings& settings);
    void sweepExpired();
    /// Removes what a process killed while importing or assembling left in the audio folder:
    /// a file of the library's own naming ("<uuid>.<ext>") that no recording or chunk names,
    /// last written before this pipeline was made (so never one an import of this process is
    /// still writing). Run once, under the process lock.
    void sweepLeftoverAudio();

    /// When a failed chunk may be tried again, for the attempt count it had then.
    struct ChunkRetry {
        std::int64_t attempts = 0;
        Date at;
    };
    /// Whether the chunk waits out the pause after its last failure at `now`.
    bool waitsForRetry(const Chunk& chunk, Date now) const;
    /// Starts the pause after a failure of the chunk at `now`; `recorded` when the store counted
    /// the failure.
    void noteChunkFailure(const Chunk& chunk, Date now, bool recorded);
    /// Wakes the pipeline when the earliest pause ends; nothing when none is running.
    void scheduleRetryWake();

    void detect(const Chunk& chunk, LoopState& state);
    void assembleChunks(Date now);
    void assembleSource(const std::string& source, const std::vector<Chunk>& group,
                        const AppSettings& settings, const std::filesystem::path& tmp, Date now);

    Stage transcribe(const Recording& recording, const AppSettings& settings);
    /// False when nothing ran (the Whisper model went away in between).
    bool run(const std::string& engine, const Recording& recording, const AppSettings& settings,
             Stage stage);
    Stage extra(const Recording& recording, const AppSettings& settings);
    void identifySpeakers(const Recording& recording, const AppSettings& settings, Stage stage);
    Stage summarize(const Recording& recording);
    Stage archive(const Recording& recording, const AppSettings& settings);

    /// The file of a stored audio path; absent for a path that would leave the audio folder.
    std::optional<std::filesystem::path> audioFile(const std::optional<std::string>& path) const;
    /// Removes a file; no error when it is gone afterwards (a missing file counts as removed).
    std::error_code removeFile(const std::filesystem::path& file) const;
    void skip(const std::string& line) const;
    /// The user's words for the error being handled; its technical line, where it has one, goes
    /// to the log with `about` (what failed: "録音 12") so that a problem report still has it.
    std::string failureText(const std::string& about) const;
    Date now() const { return clock_(); }

    std::shared_ptr<Store> store_;
    std::shared_ptr<SystemSpeechTranscribing> transcriber_;
    std::shared_ptr<SpeechDetecting> detector_;
    std::shared_ptr<WhisperTranscribing> whisper_;
    OnDeviceSummarizer summarizer_;
    std::shared_ptr<SpeakerDiarizing> diarizer_;
    Services::Printer printer_;
    std::function<std::optional<std::string>(const AppSettings&)> whisperVariant_;
    std::function<Date()> clock_;
    std::function<void(double)> sleep_;
    std::function<void(const std::string&)> skipLine_;
    std::function<std::error_code(const std::filesystem::path&)> removeFile_;
    std::shared_ptr<PipelineEventStream> events_ = std::make_shared<PipelineEventStream>();

    // Touched only by the running loop (one at a time); kept for the life of the pipeline, so a
    // restart tries a failed chunk at once, its count of failures kept in the store.
    std::map<std::int64_t, ChunkRetry> chunkRetries_;

    mutable std::mutex mutex_;
    /// The time of the pending retry wake-up, if one is planned.
    std::optional<Date> wakeAt_;
    bool running_ = false;
    bool runAgain_ = false;
    std::atomic<bool> stopping_{false};
    std::stop_source stop_;

    // Last, so that it is destroyed first: its thread is joined while everything the loop uses
    // still exists.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quillmere
