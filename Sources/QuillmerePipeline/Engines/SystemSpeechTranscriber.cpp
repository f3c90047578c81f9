#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <whisper.h>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/WhisperLog.hpp"

namespace quillmere {

namespace {

std::string lowerWithHyphens(std::string_view identifier);

/// The supported locale an identifier stands for ("ja" and "ja_JP" for "ja-JP"); absent for
/// any other.
std::optional<std::string> supportedLocale(std::string_view identifier) {
    const auto id = lowerWithHyphens(identifier);
    // A bare language means the country it is most spoken in.
    if (id == "en")
        return "en-US";
    if (id == "ja")
        return "ja-JP";
    for (const auto& locale : SystemSpeechTranscriber::supportedLocales())
        if (lowerWithHyphens(locale) == id)
            return locale;
    return std::nullopt;
}

std::string descriptionOf(TranscribeError::Kind kind, const std::string& identifier) {
    switch (kind) {
    case TranscribeError::Kind::unsupportedLocale:
        // A locale nobody offered may be anything: it is quoted as given.
        return "この言語はシステムの音声認識に対応していません: " + identifier;
    case TranscribeError::Kind::assetsMissing:
        return "音声認識の言語データがありません: " +
               SystemSpeechTranscriber::localeLabel(identifier);
    }
    return {};
}

// ---- the text rules of `split` ----

/// Decodes the code point that ends at `end` (exclusive) and gives its first byte's index.
std::pair<char32_t, std::size_t> lastCodePoint(const std::string& s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + start);
    const auto length = end - start;
    char32_t c = p[0];
    if (length == 2)
        c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    else if (length == 3)
        c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    else if (length == 4)
        c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
            (p[3] & 0x3Fu);
    return {c, start};
}

std::pair<char32_t, std::size_t> firstCodePoint(const std::string& s, std::size_t start) {
    std::size_t end = start + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        ++end;
    return {lastCodePoint(s, end).first, end};
}

/// The Unicode space separators and the tab.
bool isWhiteSpace(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

std::string trimmed(const std::string& s, bool lineBreaksToo) {
    auto drop = [&](char32_t c) { return isWhiteSpace(c) || (lineBreaksToo && isLineBreak(c)); };
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const auto [c, next] = firstCodePoint(s, begin);
        if (!drop(c))
            break;
        begin = next;
    }
    while (end > begin) {
        const auto [c, start] = lastCodePoint(s, end);
        if (!drop(c))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool endsWithSentenceMark(const std::string& s) {
    if (s.empty())
        return false;
    const char32_t c = lastCodePoint(s, s.size()).first;
    return c == U'。' || c == U'．' || c == U'.' || c == U'！' || c == U'!' || c == U'？' ||
           c == U'?';
}

std::string lowerWithHyphens(std::string_view identifier) {
    std::string id(identifier);
    for (auto& c : id)
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

/// Progress as a share of the file. Completion is never reported from here: the caller says
/// when the whole job is done, after it has stored the lines.
class ProgressShare {
public:
    ProgressShare(const SystemSpeechTranscribing::Progress& progress, double duration)
        : progress_(progress), duration_(std::max(duration, 1.0)) {}
    void reached(double seconds) {
        const double share = std::clamp(seconds / duration_, 0.0, 0.99);
        if (!progress_ || share < reported_)
            return;
        reported_ = share;
        progress_(share);
    }

private:
    const SystemSpeechTranscribing::Progress& progress_;
    double duration_;
    double reported_ = 0;
};

bool sphinxInstalled(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder / "en-us", ec) &&
           std::filesystem::is_regular_file(folder / "en-us.lm.bin", ec) &&
           std::filesystem::is_regular_file(folder / "cmudict-en-us.dict", ec);
}

bool languageDataInstalled(const SystemSpeechTranscriber::Options& options) {
    return options.paths && ModelStore::isInstalled(*options.paths, options.languageData);
}

// ---- whisper.cpp ----

/// Audio goes to the library this many seconds at a time, so that a long recording never has to
/// fit in memory; a window holds several of the library's own 30-second stretches.
constexpr double whisperWindowSeconds = 120;

bool onWhisperAbort(void* stop) { return static_cast<std::stop_token*>(stop)->stop_requested(); }

bool onWhisperEncoderBegin(whisper_context*, whisper_state*, void* stop) {
    return !static_cast<std::stop_token*>(stop)->stop_requested();
}

// ---- PocketSphinx ----

struct ConfigFree {
    void operator()(cmd_ln_t* config) const noexcept { cmd_ln_free_r(config); }
};
struct DecoderFree {
    void operator()(ps_decoder_t* decoder) const noexcept { ps_free(decoder); }
};

/// Filler and silence entries of the dictionary are no words.
bool isWord(std::string_view word) {
    return !word.empty() && word.front() != '<' && word.front() != '[' && word.front() != '+' &&
           word != "(NULL)";
}

/// "read(2)" is the second pronunciation of "read".
std::string spelling(std::string_view word) {
    if (const auto open = word.rfind('(');
        open != std::string_view::npos && open > 0 && word.back() == ')')
        word = word.substr(0, open);
    return std::string(word);
}

/// The stretches to decode: speech with a margin, joined where margins meet, and cut into
/// pieces the decoder handles comfortably.
std::vector<TimeRange> utterances(const std::vector<TimeRange>& speech, double duration) {
    constexpr double margin = 0.25, longest = 30.0;
    std::vector<TimeRange> joined;
    for (const auto& r : speech) {
        const TimeRange padded{std::max(0.0, r.lower - margin),
                               std::min(duration, r.upper + margin)};
        if (!joined.empty() && padded.lower <= joined.back().upper)
            joined.back().upper = padded.upper;
        else
            joined.push_back(padded);
    }
    std::vector<TimeRange> pieces;
    for (const auto& r : joined)
        for (double at = r.lower; at < r.upper; at += longest)
            pieces.push_back({at, std::min(r.upper, at + longest)});
    return pieces;
}

}  // namespace

TranscribeError::TranscribeError(Kind kind, std::string identifier)
    : kind_(kind), identifier_(std::move(identifier)),
      description_(descriptionOf(kind, identifier_)) {}

SystemSpeechTranscriber::SystemSpeechTranscriber(const AppPaths& paths) { options_.paths = paths; }

SystemSpeechTranscriber::~SystemSpeechTranscriber() = default;

void SystemSpeechTranscriber::ContextFree::operator()(whisper_context* context) const noexcept {
    whisper_free(context);
}

whisper_context* SystemSpeechTranscriber::loadLanguageData(const std::filesystem::path& file) {
    WhisperLog::silence();
    auto contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    return whisper_init_from_file_with_params(file.c_str(), contextParams);
}

void SystemSpeechTranscriber::unload() {
    std::lock_guard lock(mutex_);
    context_.reset();
    loadedFile_.clear();
}

bool SystemSpeechTranscriber::loaded() const {
    std::lock_guard lock(mutex_);
    return context_ != nullptr;
}

const std::vector<std::string>& SystemSpeechTranscriber::supportedLocales() {
    static const std::vector<std::string> locales{"ja-JP", "en-US", "en-GB"};
    return locales;
}

std::string SystemSpeechTranscriber::localeLabel(std::string_view identifier) {
    static const std::map<std::string, std::string, std::less<>> labels{
        {"ja-JP", "日本語"}, {"en-US", "英語（米国）"}, {"en-GB", "英語（英国）"}};
    const auto locale = supportedLocale(identifier);
    if (const auto found = labels.find(locale.value_or(std::string(identifier)));
        found != labels.end())
        return found->second;
    // Other languages by their Japanese names ("ドイツ語 (ドイツ)"), never by their tags.
    return text::localeName(locale.value_or(std::string(identifier)));
}

std::string SystemSpeechTranscriber::resolveLocale(std::string_view identifier) const {
    if (auto locale = supportedLocale(identifier))
        return *locale;
    throw TranscribeError(TranscribeError::Kind::unsupportedLocale, std::string(identifier));
}

bool SystemSpeechTranscriber::assetsInstalled(std::string_view identifier) const {
    std::string locale;
    try {
        locale = resolveLocale(identifier);
    } catch (const TranscribeError&) {
        return false;
    }
    return languageDataInstalled(options_) ||
           (locale == "en-US" && sphinxInstalled(options_.modelFolder));
}

void SystemSpeechTranscriber::installAssets(std::string_view identifier, const Progress& progress) {
    resolveLocale(identifier);
    if (assetsInstalled(identifier))
        return;
    if (!options_.paths)
        throw TranscribeError(TranscribeError::Kind::assetsMissing, std::string(identifier));
    ModelStore::DownloadOptions download;
    download.baseURL = options_.languageDataURL;
    // The store reports 1.0 whenever every byte has arrived and once more after the check; only
    // the installed file is complete, so that one is said here, once.
    if (progress)
        download.progress = [&progress](double fraction) {
            if (fraction < 1.0)
                progress(std::max(0.0, fraction));
        };
    ModelStore::download(*options_.paths, options_.languageData, download);
    if (progress)
        progress(1.0);
}

std::vector<SegmentDraft>
SystemSpeechTranscriber::transcribeWithWhisper(const std::filesystem::path& audioFile,
                                               const std::string& locale, const Progress& progress,
                                               std::stop_token stop) {
    const auto& options = options_;
    WhisperLog::silence();
    // Only a file that is exactly the published one reaches the library: some damaged files
    // make it abort the whole process instead of failing. The check is asked every time, so
    // that language data deleted or changed since it was loaded is noticed; it reads the file
    // only when its stamp no longer fits.
    std::filesystem::path file;
    try {
        file = ModelStore::verifiedModelFile(*options.paths, options.languageData);
    } catch (...) {
        context_.reset();
        loadedFile_.clear();
        throw;
    }
    if (stop.stop_requested())
        throw EngineError(EngineError::Kind::cancelled, {});
    SpeechAudio audio(audioFile);

    if (!context_ || loadedFile_ != file) {
        context_.reset();
        loadedFile_.clear();
        WhisperLog::takeError();
        context_.reset(options.loader ? options.loader(file) : loadLanguageData(file));
        if (!context_)
            throw EngineError(EngineError::Kind::modelLoad, WhisperLog::takeError());
        loadedFile_ = file;
    }
    whisper_context* const context = context_.get();

    const auto language = locale.substr(0, 2);
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads =
        options.threads > 0
            ? options.threads
            : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    params.translate = false;
    params.language = language.c_str();
    params.detect_language = false;
    params.no_timestamps = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_special = false;
    params.print_timestamps = false;
    params.temperature = 0.0f;
    params.temperature_inc = 0.0f;
    params.abort_callback = &onWhisperAbort;
    params.abort_callback_user_data = &stop;
    params.encoder_begin_callback = &onWhisperEncoderBegin;
    params.encoder_begin_callback_user_data = &stop;

    ProgressShare share(progress, audio.duration());
    const auto window = static_cast<std::int64_t>(whisperWindowSeconds * SpeechAudio::sampleRate);
    std::vector<SegmentDraft> lines;
    double offset = 0;
    while (true) {
        if (stop.stop_requested())
            throw EngineError(EngineError::Kind::cancelled, {});
        const auto samples = audio.read(window);
        if (samples.empty())
            break;
        const double length = static_cast<double>(samples.size()) / SpeechAudio::sampleRate;
        WhisperLog::takeError();
        const int failed =
            whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
        if (stop.stop_requested())
            throw EngineError(EngineError::Kind::cancelled, {});
        if (failed != 0)
            throw EngineError(EngineError::Kind::engine, WhisperLog::takeError());
        std::vector<SystemSpeechTranscriber::Run> runs;
        const int count = whisper_full_n_segments(context);
        for (int i = 0; i < count; ++i) {
            const char* text = whisper_full_get_segment_text(context, i);
            // Times come in hundredths of a second from the window's start; a segment's last
            // timestamp may point past the sound it was given.
            const auto at = [&](std::int64_t centiseconds) {
                return offset + std::clamp(static_cast<double>(centiseconds) / 100.0, 0.0, length);
            };
            const double start = at(whisper_full_get_segment_t0(context, i));
            const double end = at(whisper_full_get_segment_t1(context, i));
            runs.push_back({text ? text : "", std::pair(start, std::max(0.0, end - start))});
        }
        for (auto& line : SystemSpeechTranscriber::split(runs, {offset, offset + length})) {
            share.reached(line.end);
            lines.push_back(std::move(line));
        }
        offset += length;
        share.reached(offset);
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    return lines;
}

std::vector<SegmentDraft>
SystemSpeechTranscriber::transcribe(const std::filesystem::path& audioFile, std::string_view locale,
                                    const Progress& progress, std::stop_token stop) {
    const auto resolved = resolveLocale(locale);
    std::lock_guard lock(mutex_);
    if (languageDataInstalled(options_))
        return transcribeWithWhisper(audioFile, resolved, progress, stop);
    // The language data went away: what was loaded from it is let go.
    context_.reset();
    loadedFile_.clear();
    if (resolved != "en-US" || !sphinxInstalled(options_.modelFolder))
        throw TranscribeError(TranscribeError::Kind::assetsMissing, std::string(locale));

    // Two passes over the file, so that no more than one utterance of sound is ever held: the
    // first finds the speech a block at a time, the second decodes it.
    std::vector<TimeRange> speech;
    double duration = 0;
    {
        SpeechAudio audio(audioFile);
        duration = audio.duration();
        const VoiceActivityDetector detector;
        std::vector<bool> voiced;
        // A whole number of 10 ms frames per block, so that the judgements line up.
        constexpr std::int64_t block = 30 * SpeechAudio::sampleRate;
        for (auto sound = audio.read(block); !sound.empty(); sound = audio.read(block)) {
            if (stop.stop_requested())
                throw EngineError(EngineError::Kind::cancelled, {});
            const auto judged = detector.frames(sound);
            voiced.insert(voiced.end(), judged.begin(), judged.end());
        }
        speech = detector.stretches(voiced);
    }
    SpeechAudio audio(audioFile);
    ProgressShare share(progress, duration);

    err_set_logfp(nullptr);
    const auto& folder = options_.modelFolder;
    const auto hmm = (folder / "en-us").string(), lm = (folder / "en-us.lm.bin").string(),
               dict = (folder / "cmudict-en-us.dict").string();
    // Dither keeps digital silence (exact zeros, as in generated or gated sound) from spoiling
    // the spectral features around it.
    std::unique_ptr<cmd_ln_t, ConfigFree> config(cmd_ln_init(
        nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
        "-cmn", "batch", "-logfn", "/dev/null", "-dither", "yes", nullptr));
    if (!config)
        throw EngineError(EngineError::Kind::engine, "PocketSphinx configuration");
    std::unique_ptr<ps_decoder_t, DecoderFree> decoder(ps_init(config.get()));
    if (!decoder)
        throw EngineError(EngineError::Kind::engine, "PocketSphinx");

    std::vector<SegmentDraft> lines;
    // The sound from `heldFrom` (a sample index) up to what has been read: utterances come in
    // order and never overlap, so what lies before the next one is let go.
    std::vector<float> held;
    std::size_t heldFrom = 0;
    bool ended = false;
    for (const auto& piece : utterances(speech, duration)) {
        if (stop.stop_requested())
            throw EngineError(EngineError::Kind::cancelled, {});
        auto from = static_cast<std::size_t>(piece.lower * SpeechAudio::sampleRate);
        auto to = static_cast<std::size_t>(piece.upper * SpeechAudio::sampleRate);
        // Read a block at a time, letting go of what lies before the utterance as it comes, so
        // that a long pause is never held either.
        auto letGo = [&] {
            const auto done = std::min(std::max(from, heldFrom) - heldFrom, held.size());
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(done));
            heldFrom += done;
        };
        letGo();
        while (!ended && heldFrom + held.size() < to) {
            const auto wanted =
                std::min<std::size_t>(to - heldFrom - held.size(), 30 * SpeechAudio::sampleRate);
            const auto sound = audio.read(static_cast<std::int64_t>(wanted));
            ended = sound.empty();
            held.insert(held.end(), sound.begin(), sound.end());
            letGo();
        }
        from = std::max(from, heldFrom);
        to = std::min(to, heldFrom + held.size());
        if (to <= from)
            continue;
        const auto pcm = SpeechAudio::pcm16(
            std::vector<float>(held.begin() + static_cast<std::ptrdiff_t>(from - heldFrom),
                               held.begin() + static_cast<std::ptrdiff_t>(to - heldFrom)));
        // A whole utterance at once: its own cepstral mean, from all of its sound.
        if (ps_start_utt(decoder.get()) < 0 ||
            ps_process_raw(decoder.get(), pcm.data(), pcm.size(), FALSE, TRUE) < 0 ||
            ps_end_utt(decoder.get()) < 0)
            throw EngineError(EngineError::Kind::engine, "PocketSphinx");
        std::vector<Run> runs;
        for (ps_seg_t* seg = ps_seg_iter(decoder.get()); seg; seg = ps_seg_next(seg)) {
            const char* word = ps_seg_word(seg);
            if (!word || !isWord(word))
                continue;
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            const double start = piece.lower + first / 100.0;
            const double end = piece.lower + (last + 1) / 100.0;
            runs.push_back({(runs.empty() ? "" : " ") + spelling(word),
                            std::pair(start, std::max(0.0, end - start))});
        }
        for (auto& line : split(runs, piece))
            lines.push_back(std::move(line));
        share.reached(piece.upper);
    }
    return lines;
}

std::vector<SegmentDraft> SystemSpeechTranscriber::split(const std::vector<Run>& runs,
                                                         TimeRange fallback) {
    std::vector<SegmentDraft> lines;
    std::string current;
    // A flag and plain numbers, not two optionals: GCC 12 warns wrongly that those may be read
    // uninitialised once this is inlined into an engine.
    bool timed = false;
    double start = 0, end = 0;
    auto cut = [&] {
        auto text = trimmed(current, true);
        if (!text.empty()) {
            // Filled field by field: GCC 12 warns wrongly about the speaker's empty optional
            // when the line is made with the constructor here.
            SegmentDraft line;
            line.start = timed ? start : fallback.lower;
            line.end = std::max(line.start, timed ? end : fallback.upper);
            line.text = std::move(text);
            lines.push_back(std::move(line));
        }
        current.clear();
        timed = false;
    };
    for (const auto& run : runs) {
        if (run.range && std::isfinite(run.range->second)) {
            if (!timed)
                start = run.range->first;
            timed = true;
            end = run.range->first + run.range->second;
        }
        current += run.text;
        const auto looked = trimmed(current, false);
        if (!looked.empty() && (endsWithSentenceMark(looked) || (timed && end - start > 20.0)))
            cut();
    }
    cut();
    if (!lines.empty())
        return lines;
    std::string whole;
    for (const auto& run : runs)
        whole += run.text;
    whole = trimmed(whole, true);
    if (whole.empty())
        return {};
    return {SegmentDraft(fallback.lower, fallback.upper, std::move(whole))};
}

}  // namespace quillmere
