#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

/// The shape of sound in a buffer: 32-bit float samples, one plane per channel (not
/// interleaved), at a sample rate. Sound from devices and files is brought into this form where
/// it enters the module, so that one converter serves every source.
struct AudioFormat {
    double sampleRate = 0;
    int channelCount = 0;

    bool operator==(const AudioFormat&) const = default;
    /// "2 ch, 48000 Hz, Float32, deinterleaved": shown in conversion errors.
    std::string description() const;
};

/// A block of float sound with room for `frameCapacity` frames, of which the first
/// `frameLength` hold sound.
class AudioBuffer {
public:
    AudioBuffer() = default;
    AudioBuffer(AudioFormat format, std::int64_t frameCapacity);

    /// A mono buffer holding exactly `samples`, at `sampleRate`.
    static AudioBuffer mono(const std::vector<float>& samples, double sampleRate);

    const AudioFormat& format() const { return format_; }
    std::int64_t frameCapacity() const { return capacity_; }
    std::int64_t frameLength() const { return length_; }
    /// Clamped to 0 … frameCapacity.
    void setFrameLength(std::int64_t frames);

    /// Sample memory of one channel, `frameCapacity` floats; null for a channel that does not
    /// exist.
    float* channel(int index);
    const float* channel(int index) const;

private:
    AudioFormat format_;
    std::int64_t capacity_ = 0;
    std::int64_t length_ = 0;
    std::vector<std::vector<float>> planes_;
};

/// The largest absolute value among the first `frameLength` samples of channel 0; 0 for a
/// buffer without channels or frames.
float peakOf(const AudioBuffer& buffer);

}  // namespace quillmere
