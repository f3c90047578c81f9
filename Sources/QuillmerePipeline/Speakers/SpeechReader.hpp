#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"
#include "QuillmerePipeline/Speakers/Cepstra.hpp"
#include "QuillmerePipeline/Speakers/MainsHum.hpp"
#include "QuillmerePipeline/Speakers/Speech.hpp"

namespace quillmere::diarization {

/// Takes the sound block by block: the voice-activity detector judges every 10 ms, each frame
/// gets its coefficients, and only frames inside stretches of speech are kept (voiced frames
/// closer than the bridge join; stretches shorter than the shortest are dropped).
class SpeechReader {
public:
    explicit SpeechReader(VoiceActivityDetector::Options options);

    void add(const std::vector<float>& block);
    void finish();

    /// The band of the cepstra; set once enough is read.
    std::optional<CepstralBand> band() const { return band_; }

    /// When given, the band is not judged but taken.
    void forceBand(CepstralBand band);

    /// The level of every frame read, coarsely (see `Levels`).
    const std::vector<std::uint8_t>& levels() const { return levels_; }

    /// Frames of speech held now, ended stretches and the open one.
    std::size_t heldFrames() const { return speech_.frames() + pendingLoudness_.size(); }

    /// Frames of the stretches that have ended and not been taken yet.
    std::size_t closedFrames() const { return open_ ? current_.first : speech_.frames(); }

    /// Hands over the stretches that have ended, with their frames, and forgets them; the open
    /// stretch stays.
    Speech takeClosed();

private:
    void settle();
    void decideBand();
    void judge();
    void analyse(bool atEnd);
    void take(std::int64_t frame, bool voiced, const float* coefficients, float loudness,
              float pitch, float speechBand);
    void close();

    VoiceActivityDetector::Options options_;
    VoiceActivityDetector detector_;
    Cepstra cepstra_;
    std::optional<CepstralBand> band_;
    bool settled_ = false;  // the hum and the band are known
    std::optional<MainsHum> hum_;
    std::int64_t bridgeFrames_;
    std::vector<float> buffer_;
    std::int64_t base_ = 0;  // the recording's sample index of buffer_[0]
    std::vector<bool> voiced_;
    std::int64_t voicedBase_ = 0;  // the frame index of voiced_[0]
    std::int64_t judgedFrames_ = 0;
    std::int64_t next_ = 0;  // the next frame to analyse
    bool open_ = false;
    Speech::Stretch current_;
    std::int64_t lastVoiced_ = 0;
    std::vector<std::uint8_t> levels_;  // every frame's, a byte each (a megabyte for 3 hours)
    std::vector<float> pending_;        // frames of a pause that may still be bridged
    std::vector<float> pendingLoudness_;
    std::vector<float> pendingPitch_;
    std::vector<float> pendingSpeechBand_;
    Speech speech_;
};

}  // namespace quillmere::diarization
