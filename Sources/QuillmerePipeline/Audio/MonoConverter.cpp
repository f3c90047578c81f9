/*
 * Wraps an optional resampler: input already mono at the output rate is copied through, and
 * anything else is resampled block by block and flushed at the end.
 */
#include "QuillmerePipeline/Audio/MonoConverter.hpp"

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"

namespace quillmere {

void throwNoBuffer() { throw QuillmereError(2, "バッファを作れません"); }

MonoConverter::MonoConverter(const AudioFormat& input, double outputRate,
                             const std::string& formats)
    : output_{outputRate, 1} {
    // A null resampler_ is what tells convert and flush to pass sound through.
    if (input == output_)
        return;
    try {
        resampler_ = std::make_unique<Resampler>(input, outputRate);
    } catch (const CaptureError&) {
        throw QuillmereError(1, "変換器を作れません: " + formats);
    }
}

std::optional<AudioBuffer> MonoConverter::convert(const AudioBuffer& block) {
    // Empty blocks become absent, so callers append nothing.
    if (!resampler_)
        return block.frameLength() > 0 ? std::optional<AudioBuffer>(block) : std::nullopt;
    return resampler_->convert(block);
}

std::optional<AudioBuffer> MonoConverter::flush() {
    if (!resampler_)
        return std::nullopt;
    return resampler_->flush();
}

}  // namespace quillmere
