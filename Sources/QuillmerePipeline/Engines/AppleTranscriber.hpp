#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QuillmerePipeline/Engines/AppleTranscribing.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"

namespace quillmere {

/// The system speech engine on PocketSphinx with its American English model: the only locale it
/// supports is "en-US" (and identifiers equivalent to it). The sound is cut into stretches of
/// speech by the voice-activity detector, and each stretch is decoded as one utterance with its
/// own cepstral mean, so that even the first words are heard with a settled normalisation. Each
/// call makes its own decoder; calls share nothing.
class AppleTranscriber : public AppleTranscribing {
public:
    static constexpr std::string_view engine = "apple";
    static constexpr std::string_view model = "SpeechTranscriber";

    struct Options {
        /// Where the en-US acoustic model, language model and dictionary lie.
        std::filesystem::path modelFolder = "/usr/share/pocketsphinx/model/en-us";
    };

    AppleTranscriber() = default;
    explicit AppleTranscriber(Options options) : options_(std::move(options)) {}

    std::string resolveLocale(std::string_view identifier) const override;
    bool assetsInstalled(std::string_view identifier) const override;
    void installAssets(std::string_view identifier, const Progress& progress = {}) override;
    std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                         std::string_view locale, const Progress& progress = {},
                                         std::stop_token stop = {}) override;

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
    Options options_;
};

}  // namespace quillmere
