#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "QuillmereUI/Player/AudioStreamDecoder.hpp"

namespace soundtouch {
class SoundTouch;
}

namespace quillmere {

/// A decoded file played faster or slower with its pitch kept: the decoder's PCM goes through
/// SoundTouch unless the tempo is exactly 1. It also keeps the file time that the PCM handed out
/// so far has reached, which is what the play head is measured from.
class TempoStream {
public:
    explicit TempoStream(std::unique_ptr<AudioStreamDecoder> decoder);
    TempoStream(const TempoStream&) = delete;
    TempoStream& operator=(const TempoStream&) = delete;
    ~TempoStream();

    int sampleRate() const { return decoder_->sampleRate(); }
    int channels() const { return decoder_->channels(); }
    double duration() const { return decoder_->duration(); }

    float tempo() const { return tempo_; }
    /// A changed tempo starts afresh at the file time reached so far.
    void setTempo(float tempo);
    /// Drops everything held and goes on at `seconds` of file time.
    void seek(double seconds);

    /// Writes up to `frames` interleaved frames to `out`; answers how many, 0 only at the end.
    std::size_t read(float* out, std::size_t frames);
    /// File time reached by the frames handed out since the last seek.
    double handedTime() const;
    /// Every frame of the file has been handed out.
    bool finished() const { return finished_; }

private:
    std::unique_ptr<AudioStreamDecoder> decoder_;
    std::unique_ptr<soundtouch::SoundTouch> stretch_;
    float tempo_ = 1.0f;
    double base_ = 0;
    std::int64_t handed_ = 0;
    bool decoderEnded_ = false;
    bool finished_ = false;
    std::vector<float> input_;
};

}  // namespace quillmere
