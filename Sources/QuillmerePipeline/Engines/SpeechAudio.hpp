#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quillmere {

class AudioFileReader;
class Resampler;

/// Any audio file FFmpeg reads, delivered as the 16 kHz mono float sound that every speech engine
/// here listens to, in pieces, so that a long recording never has to fit in memory at once.
class SpeechAudio {
public:
    static constexpr int sampleRate = 16000;

    /// Throws EngineError (audio) when the file cannot be opened or has no sound to convert.
    explicit SpeechAudio(const std::filesystem::path& file);
    SpeechAudio(const SpeechAudio&) = delete;
    SpeechAudio& operator=(const SpeechAudio&) = delete;
    ~SpeechAudio();

    /// The file's length in seconds.
    double duration() const { return duration_; }
    /// Up to `frames` further samples at 16 kHz; empty at the end. Throws EngineError (audio) on
    /// a decoding error.
    std::vector<float> read(std::int64_t frames);
    /// The whole rest of the file.
    std::vector<float> readAll();

    /// 16-bit samples of float sound, clipped to the range.
    static std::vector<std::int16_t> pcm16(const std::vector<float>& samples);

private:
    std::unique_ptr<AudioFileReader> reader_;
    std::unique_ptr<Resampler> resampler_;
    double duration_ = 0;
    std::vector<float> pending_;
    bool ended_ = false;
};

}  // namespace quillmere
