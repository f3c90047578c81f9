#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"

struct whisper_context;

namespace quillmere {

/// The system speech engine. Its language data is one multilingual whisper.cpp model
/// (`WhisperModel::languageData()`, downloaded into the data root's models folder like the Whisper
/// variants): with it installed every locale of `supportedLocales()` is transcribed by
/// whisper.cpp. Without it, "en-US" is still transcribed by PocketSphinx with its American English
/// model from the system's packages, and every other locale fails with assetsMissing. The
/// language data, once loaded, stays in memory for later calls until `unload()` (the pipeline
/// lets it go when its run loop ends), since loading it takes longer than transcribing a short
/// recording. Calls run one at a time (a lock) and may come from any thread.
class SystemSpeechTranscriber : public SystemSpeechTranscribing {
public:
    static constexpr std::string_view engine = "apple";
    static constexpr std::string_view model = "SpeechTranscriber";

    struct Options {
        /// Where the en-US acoustic model, language model and dictionary of PocketSphinx lie.
        std::filesystem::path modelFolder = "/usr/share/pocketsphinx/model/en-us";
        /// The data root whose models folder holds the language data; none: PocketSphinx only,
        /// and nothing can be installed.
        std::optional<AppPaths> paths;
        /// The language data's file, its name and published SHA-1.
        WhisperModel languageData = WhisperModel::languageData();
        /// Where `installAssets` downloads it from (https, or http on loopback for tests).
        std::string languageDataURL = std::string(ModelStore::hubURL);
        /// Threads for whisper.cpp; 0 takes the processor count, at most 8.
        int threads = 0;
        /// Loads the verified language data file into whisper.cpp (null when it cannot); none:
        /// `loadLanguageData`.
        std::function<whisper_context*(const std::filesystem::path&)> loader;
    };

    /// PocketSphinx only (en-US), with no data root.
    SystemSpeechTranscriber() = default;
    explicit SystemSpeechTranscriber(Options options) : options_(std::move(options)) {}
    /// The engine of a data root, with the default options.
    explicit SystemSpeechTranscriber(const AppPaths& paths);
    SystemSpeechTranscriber(const SystemSpeechTranscriber&) = delete;
    SystemSpeechTranscriber& operator=(const SystemSpeechTranscriber&) = delete;
    ~SystemSpeechTranscriber() override;

    /// whisper.cpp's own loading of a model file on the processor; null when it fails.
    static whisper_context* loadLanguageData(const std::filesystem::path& file);

    /// The locales the engine can transcribe, in the order the settings offer them: "ja-JP",
    /// "en-US", "en-GB" (all but en-US need the language data).
    static const std::vector<std::string>& supportedLocales();
    /// A locale as the user reads it: "日本語" for "ja-JP" (or "ja", "ja_JP"), "英語（米国）",
    /// "英語（英国）"; any other by its Japanese name, or as given when none is known.
    static std::string localeLabel(std::string_view identifier);

    std::string resolveLocale(std::string_view identifier) const override;
    bool assetsInstalled(std::string_view identifier) const override;
    void installAssets(std::string_view identifier, const Progress& progress = {}) override;
    std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                         std::string_view locale, const Progress& progress = {},
                                         std::stop_token stop = {}) override;
    void unload() override;
    /// Whether the language data is loaded.
    bool loaded() const;

    /// One run of a recognition result's text, with the audio it was heard in when known.
    struct Run {
        std::string text;
        /// Start and duration in seconds.
        std::optional<std::pair<double, double>> range;
    };
    /// Cuts one final result into lines: at a sentence mark ending the text so far, or once a
    /// line spans more than 20 seconds; times come from the first and last timed runs of a line,
    /// else from `fallback`.
    static std::vector<SegmentDraft> split(const std::vector<Run>& runs, TimeRange fallback);

private:
    struct ContextFree {
        void operator()(whisper_context* context) const noexcept;
    };

    std::vector<SegmentDraft> transcribeWithWhisper(const std::filesystem::path& audio,
                                                    const std::string& locale,
                                                    const Progress& progress, std::stop_token stop);

    Options options_;
    mutable std::mutex mutex_;
    /// The loaded language data and the file it came from.
    std::unique_ptr<whisper_context, ContextFree> context_;
    std::filesystem::path loadedFile_;
};

}  // namespace quillmere
