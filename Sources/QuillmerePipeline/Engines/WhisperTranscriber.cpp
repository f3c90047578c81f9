/*
 * Turns a recording into timed lines of text with a whisper.cpp model. A call holds the lock
 * throughout, loads the wanted variant unless it is already in memory, and decodes the file window
 * by window with a decoding state made for that recording. One WindowState tells the library's
 * callbacks where the current window lies in the file and whether a stop was requested. The lines
 * are cleaned, moved to file time, sorted, merged and cleaned once more before they are returned.
 */
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"

#include <algorithm>
#include <thread>

#include <whisper.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/WhisperLog.hpp"

namespace quillmere {

namespace {

std::string trimmedText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Fills in whichever tidy functions the caller left empty, so that transcribe can call both
// without checking; calling an empty std::function would throw. The default clean trims a line and
// drops it when nothing is left, and the default merge returns the lines unchanged.
WhisperTranscriber::Tidy withDefaults(WhisperTranscriber::Tidy tidy) {
    if (!tidy.clean)
        tidy.clean = [](const std::string& text) -> std::optional<std::string> {
            auto line = trimmedText(text);
            if (line.empty())
                return std::nullopt;
            return line;
        };
    if (!tidy.merge)
        tidy.merge = [](const std::vector<SegmentDraft>& lines, double, double, int) {
            return lines;
        };
    return tidy;
}

/// What the engine's callbacks need while one window is decoded.
struct WindowState {
    const WhisperTranscribing::Progress* progress = nullptr;
    const std::stop_token* stop = nullptr;
    double offset = 0;    // seconds before this window
    double length = 0;    // seconds in this window
    double duration = 1;  // seconds in the file
};

void onProgress(whisper_context*, whisper_state*, int percent, void* data) {
    const auto& state = *static_cast<WindowState*>(data);
    if (!state.progress || !*state.progress)
        return;
    // Turns the window's percentage into a share of the file: halfway through the second 30 s
    // window of a 60 s file this is (30 + 15) / 60 = 0.75. The cap of 0.99 leaves 1.0 to the end
    // of transcribe.
    const double done = state.offset + state.length * std::clamp(percent, 0, 100) / 100.0;
    (*state.progress)(std::min(done / state.duration, 0.99));
}

bool onAbort(void* data) { return static_cast<WindowState*>(data)->stop->stop_requested(); }

// The opposite sense to onAbort: here false stops the run, there true does.
bool onEncoderBegin(whisper_context*, whisper_state*, void* data) {
    return !static_cast<WindowState*>(data)->stop->stop_requested();
}

}  // namespace

void WhisperTranscriber::ContextFree::operator()(whisper_context* context) const noexcept {
    whisper_free(context);
}

namespace {

struct StateFree {
    void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};

}  // namespace

WhisperTranscriber::WhisperTranscriber(AppPaths paths, Options options)
    : paths_(std::move(paths)), options_(std::move(options)) {
    options_.tidy = withDefaults(std::move(options_.tidy));
    WhisperLog::silence();
}

WhisperTranscriber::WhisperTranscriber(AppPaths paths)
    : WhisperTranscriber(std::move(paths), Options{}) {}

WhisperTranscriber::~WhisperTranscriber() = default;

// "ja-JP" becomes "ja", the short code whisper.cpp expects; a shorter identifier passes through
// whole.
std::string WhisperTranscriber::language(std::string_view locale) {
    return std::string(locale.substr(0, 2));
}

std::optional<std::string> WhisperTranscriber::loadedVariant() const {
    std::lock_guard lock(mutex_);
    return loadedVariant_;
}

int WhisperTranscriber::loadCount() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

void WhisperTranscriber::unload() {
    std::lock_guard lock(mutex_);
    unloadLocked();
}

// The caller must hold mutex_. Model and variant name are cleared together, since load relies on
// both to decide whether it can reuse the model.
void WhisperTranscriber::unloadLocked() {
    kit_.reset();
    loadedVariant_.reset();
}

// Returns the context for the variant, still owned by kit_; the caller must hold mutex_ for as
// long as it uses the pointer. The old model is freed before the new one is read, so two are never
// held at once, and after a failed load none is loaded.
whisper_context* WhisperTranscriber::load(std::string_view variant) {
    if (kit_ && loadedVariant_ == variant)
        return kit_.get();
    unloadLocked();
    const auto model = std::find_if(options_.models.begin(), options_.models.end(),
                                    [&](const WhisperModel& m) { return m.variant == variant; });
    if (model == options_.models.end())
        throw EngineError(EngineError::Kind::unknownVariant, std::string(variant));
    // Only a file that is exactly the published one reaches the library: some damaged files make
    // it abort the whole process instead of failing.
    const auto file = ModelStore::verifiedModelFile(paths_, *model);
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    // The log is process-wide, so an older message is thrown away first; otherwise it could be
    // given as the reason for this failure.
    WhisperLog::takeError();
    // The context is made without a decoding state of its own, so transcribe has to create one
    // before it can decode.
    std::unique_ptr<whisper_context, ContextFree> context(
        whisper_init_from_file_with_params_no_state(file.c_str(), params));
    if (!context)
        throw EngineError(EngineError::Kind::modelLoad, WhisperLog::takeError());
    ++loads_;
    kit_ = std::move(context);
    loadedVariant_ = std::string(variant);
    return kit_.get();
}

std::vector<SegmentDraft> WhisperTranscriber::transcribe(const std::filesystem::path& audioFile,
                                                         std::string_view locale,
                                                         std::string_view variant,
                                                         const Progress& progress,
                                                         std::stop_token stop) {
    // Held until the recording is finished, progress calls included, so unload from another thread
    // cannot free the model during decoding, and waits instead.
    std::lock_guard lock(mutex_);
    whisper_context* context = load(variant);
    if (stop.stop_requested())
        throw EngineError(EngineError::Kind::cancelled, {});
    SpeechAudio audio(audioFile);
    // Each recording is decoded with a decoding state of its own, its random draws seeded
    // afresh: with the temperature fallback, sampling at a raised temperature would otherwise
    // go on from wherever the recordings before it left the first decoder's generator, and the
    // same recording would be heard differently depending on what came before it in the loop.
    WhisperLog::takeError();
    const std::unique_ptr<whisper_state, StateFree> decoding(whisper_init_state(context));
    if (!decoding)
        throw EngineError(EngineError::Kind::modelLoad, WhisperLog::takeError());

    // params.language only points into this string, so it must outlive every decoding call below.
    const auto lang = language(locale);
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // hardware_concurrency may return 0 when the count is unknown; the clamp then gives one
    // thread.
    params.n_threads =
        options_.threads > 0
            ? options_.threads
            : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    params.translate = false;
    params.language = lang.c_str();
    params.detect_language = false;
    params.no_timestamps = false;
    params.token_timestamps = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_special = false;
    params.print_timestamps = false;
    params.suppress_blank = false;
    params.temperature = 0.0f;
    // With a step of 0 a window is decoded once at temperature 0. With 0.2, a result that fails
    // the thresholds below is tried again at 0.2, 0.4 and so on up to 1.0.
    params.temperature_inc = options_.temperatureFallback ? 0.2f : 0.0f;
    params.greedy.best_of = 5;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;

    WindowState state;
    state.progress = &progress;
    state.stop = &stop;
    // At least one second, so that an empty file does not lead to a division by zero in the
    // progress share.
    state.duration = std::max(audio.duration(), 1.0);
    params.progress_callback = &onProgress;
    params.progress_callback_user_data = &state;
    params.abort_callback = &onAbort;
    params.abort_callback_user_data = &state;
    params.encoder_begin_callback = &onEncoderBegin;
    params.encoder_begin_callback_user_data = &state;

    const auto window = static_cast<std::int64_t>(options_.windowSeconds * SpeechAudio::sampleRate);
    std::vector<SegmentDraft> lines;
    while (true) {
        const auto samples = audio.read(window);
        if (samples.empty())
            break;
        state.length = static_cast<double>(samples.size()) / SpeechAudio::sampleRate;
        WhisperLog::takeError();
        const int failed = whisper_full_with_state(context, decoding.get(), params, samples.data(),
                                                   static_cast<int>(samples.size()));
        // Checked before the result code, because an aborted run also returns a failure and would
        // otherwise be reported as an engine error rather than as cancelled.
        if (stop.stop_requested())
            throw EngineError(EngineError::Kind::cancelled, {});
        if (failed != 0)
            throw EngineError(EngineError::Kind::engine, WhisperLog::takeError());
        const int count = whisper_full_n_segments_from_state(decoding.get());
        for (int i = 0; i < count; ++i) {
            const char* text = whisper_full_get_segment_text_from_state(decoding.get(), i);
            auto line = options_.tidy.clean(text ? text : "");
            if (!line)
                continue;
            // Times come in hundredths of a second from the window's start.
            const double start =
                state.offset +
                static_cast<double>(whisper_full_get_segment_t0_from_state(decoding.get(), i)) /
                    100.0;
            const double end =
                state.offset +
                static_cast<double>(whisper_full_get_segment_t1_from_state(decoding.get(), i)) /
                    100.0;
            // A line whose end lies before its start gets zero length instead of a negative one.
            lines.emplace_back(start, std::max(start, end), std::move(*line));
        }
        // Advances by the samples actually read, so a short last window still leaves the offset at
        // the true end of the sound.
        state.offset += state.length;
        if (progress)
            progress(std::min(state.offset / state.duration, 0.99));
    }
    if (progress)
        progress(1.0);

    // Merging gets the lines in order of start; the stable sort keeps lines with the same start in
    // the order they were decoded.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<SegmentDraft> kept;
    // Clean runs again on the merged text and may still drop a line, so a custom clean must cope
    // with text it has already cleaned.
    for (auto& merged : options_.tidy.merge(lines, 1.0, 15.0, 60))
        if (auto text = options_.tidy.clean(merged.text))
            kept.emplace_back(merged.start, merged.end, std::move(*text));
    return kept;
}

}  // namespace quillmere
