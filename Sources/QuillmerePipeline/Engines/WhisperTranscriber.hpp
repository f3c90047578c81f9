#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscribing.hpp"

struct whisper_context;

namespace quillmere {

/// The Whisper engine on whisper.cpp. It keeps one variant's model loaded between calls and
/// switches variants on demand, loading only files that passed the model store's check. Its calls
/// run one at a time (a lock); each may come from any thread.
class WhisperTranscriber : public WhisperTranscribing {
public:
    static constexpr std::string_view engine = "whisper";

    /// How the engine's lines are tidied before they are handed back: `clean` drops (none) or
    /// rewrites one line's text; `merge` joins neighbouring lines (largest gap and span in
    /// seconds, largest length in characters). The defaults trim and drop empty lines, and
    /// join nothing.
    struct Tidy {
        std::function<std::optional<std::string>(const std::string&)> clean;
        std::function<std::vector<SegmentDraft>(const std::vector<SegmentDraft>&, double maxGap,
                                                double maxSeconds, int maxChars)>
            merge;
    };

    struct Options {
        /// The files that the variants are loaded from.
        std::vector<WhisperModel> models = WhisperModel::published();
        Tidy tidy;
        /// Retry a window whose decoding fails the quality thresholds at higher temperatures
        /// (0.2 further each time, five times at most).
        bool temperatureFallback = true;
        /// The audio is decoded this many seconds at a time.
        double windowSeconds = 120;
        /// Threads for the engine; 0 takes the processor count, at most 8.
        int threads = 0;
    };

    explicit WhisperTranscriber(AppPaths paths, Options options);
    explicit WhisperTranscriber(AppPaths paths);
    WhisperTranscriber(const WhisperTranscriber&) = delete;
    WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;
    ~WhisperTranscriber() override;

    std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                         std::string_view locale, std::string_view variant,
                                         const Progress& progress = {},
                                         std::stop_token stop = {}) override;
    void unload() override;

    /// The variant whose model is loaded, or none.
    std::optional<std::string> loadedVariant() const;
    /// How many times a model has been loaded into memory.
    int loadCount() const;

    /// The language code Whisper is given for a locale: its first two characters ("ja" for
    /// "ja-JP"; a one-character locale stays as it is).
    static std::string language(std::string_view locale);

private:
    struct ContextFree {
        void operator()(whisper_context* context) const noexcept;
    };

    whisper_context* load(std::string_view variant);
    void unloadLocked();

    AppPaths paths_;
    Options options_;
    mutable std::mutex mutex_;
    std::unique_ptr<whisper_context, ContextFree> kit_;
    std::optional<std::string> loadedVariant_;
    int loads_ = 0;
};

}  // namespace quillmere
