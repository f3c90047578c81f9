#pragma once

#include <cstdint>
#include <vector>

#include "QuillmerePipeline/Engines/SpeechDetecting.hpp"

namespace quillmere {

/// Speech detection with WebRTC's voice-activity detector: it judges every 10 ms of 16 kHz
/// sound, and the judgements become stretches: voiced frames closer than `bridgeSeconds` join,
/// and stretches shorter than `shortestSeconds` (a click, a cough) are dropped. Each call makes
/// its own detector, so calls may run at once.
class VoiceActivityDetector : public SpeechDetecting {
public:
    struct Options {
        /// 0 (judges most sound as speech) to 3 (the least).
        int aggressiveness = 2;
        double bridgeSeconds = 0.3;
        double shortestSeconds = 0.15;
    };

    VoiceActivityDetector() = default;
    explicit VoiceActivityDetector(Options options) : options_(options) {}

    std::vector<TimeRange> detect(const std::filesystem::path& audio) override;

    /// The stretches of 16 kHz mono sound.
    std::vector<TimeRange> detect(const std::vector<float>& samples) const;
    /// One judgement per whole 10 ms frame of 16 kHz mono sound.
    std::vector<bool> frames(const std::vector<float>& samples) const;
    /// The stretches of a recording's judgements, frame 0 at its start.
    std::vector<TimeRange> stretches(const std::vector<bool>& voiced) const;

    static constexpr int frameSamples = 160;

private:
    Options options_;
};

}  // namespace quillmere
