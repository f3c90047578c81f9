#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/Resampler.hpp"

namespace quillmere {

/// Brings the buffers of one audio file into one channel at an output rate, block by block:
/// the shared step of stitching and conversion. Sound already in that shape passes unchanged.
class MonoConverter {
public:
    /// Throws QuillmereError code 1, "変換器を作れません: " followed by `formats`, when no
    /// converter exists from `input`.
    MonoConverter(const AudioFormat& input, double outputRate, const std::string& formats);

    const AudioFormat& output() const { return output_; }

    /// The converted sound of one block; absent when the converter holds it back for now.
    std::optional<AudioBuffer> convert(const AudioBuffer& block);
    /// What the converter still holds once the input has ended.
    std::optional<AudioBuffer> flush();

private:
    AudioFormat output_;
    std::unique_ptr<Resampler> resampler_;
};

/// Runs `make`, turning a failed allocation into QuillmereError code 2 ("バッファを作れません").
template <class F> auto withBuffers(F&& make) -> decltype(make());

/// The general error of a sample buffer that cannot be made.
[[noreturn]] void throwNoBuffer();

template <class F> auto withBuffers(F&& make) -> decltype(make()) {
    try {
        return make();
    } catch (const std::bad_alloc&) {
        throwNoBuffer();
    }
}

}  // namespace quillmere
