/*
 * Stores float sound as one zero-filled vector per channel, with a fixed capacity and a separate
 * count of the frames in use. A newly sized buffer has length 0: whoever writes through `channel`
 * must then call `setFrameLength`, as `mono` does, or readers such as `peakOf` see no sound.
 */
#include "QuillmereCapture/Audio/AudioBuffer.hpp"

#include <algorithm>
#include <cmath>

#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

std::string AudioFormat::description() const {
    std::string rate = numbers::formatShortest(sampleRate);
    // A whole rate loses its ending, so "48000.0" reads "48000", while "22050.5" stays as it is.
    if (rate.size() > 2 && rate.compare(rate.size() - 2, 2, ".0") == 0)
        rate.resize(rate.size() - 2);
    return std::to_string(channelCount) + " ch, " + rate + " Hz, Float32, deinterleaved";
}

// Negative capacities and channel counts become 0, so the sizes cast to unsigned below cannot wrap
// to huge values.
AudioBuffer::AudioBuffer(AudioFormat format, std::int64_t frameCapacity)
    : format_(format), capacity_(std::max<std::int64_t>(frameCapacity, 0)) {
    planes_.assign(static_cast<std::size_t>(std::max(format.channelCount, 0)),
                   std::vector<float>(static_cast<std::size_t>(capacity_), 0.0f));
}

AudioBuffer AudioBuffer::mono(const std::vector<float>& samples, double sampleRate) {
    AudioBuffer buffer({sampleRate, 1}, static_cast<std::int64_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    buffer.setFrameLength(buffer.frameCapacity());
    return buffer;
}

void AudioBuffer::setFrameLength(std::int64_t frames) {
    length_ = std::clamp<std::int64_t>(frames, 0, capacity_);
}

float* AudioBuffer::channel(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= planes_.size())
        return nullptr;
    return planes_[static_cast<std::size_t>(index)].data();
}

const float* AudioBuffer::channel(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= planes_.size())
        return nullptr;
    return planes_[static_cast<std::size_t>(index)].data();
}

float peakOf(const AudioBuffer& buffer) {
    const float* samples = buffer.channel(0);
    if (!samples || buffer.frameLength() == 0)
        return 0;
    float peak = 0;
    // A NaN sample is passed over, because std::max keeps `peak` when the comparison is false.
    for (std::int64_t i = 0; i < buffer.frameLength(); ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

}  // namespace quillmere
