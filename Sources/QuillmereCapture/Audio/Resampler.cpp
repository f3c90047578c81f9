/*
 * Converts multi-channel planar float sound to mono at another rate with libswresample. The
 * converter keeps filter state between calls, so one object serves one continuous stream: pass its
 * blocks to `convert` in order, then call `flush` for the tail. Both go through `run`, which
 * returns nothing when no frame came out.
 */
#include "QuillmereCapture/Audio/Resampler.hpp"

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Audio/FFmpegError.hpp"

namespace quillmere {

void Resampler::SwrFree::operator()(SwrContext* context) const noexcept { swr_free(&context); }

Resampler::Resampler(const AudioFormat& input, double outputRate)
    : input_(input), outputRate_(outputRate) {
    auto unsupported = [&] {
        return CaptureError::format("この形式の音は変換できません: " + input.description());
    };
    // The rate ranges are written as negated conditions so that NaN, which fails each comparison,
    // is refused too.
    if (!(input.sampleRate >= 1 && input.sampleRate <= 1'000'000) || input.channelCount < 1 ||
        input.channelCount > 64 || !(outputRate >= 1 && outputRate <= 1'000'000))
        throw unsupported();

    AVChannelLayout inLayout{};
    av_channel_layout_default(&inLayout, input.channelCount);
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int status = swr_alloc_set_opts2(
        &raw, &outLayout, AV_SAMPLE_FMT_FLT, static_cast<int>(std::lround(outputRate)), &inLayout,
        AV_SAMPLE_FMT_FLTP, static_cast<int>(std::lround(input.sampleRate)), 0, nullptr);
    converter_.reset(raw);
    // The converter has its own copy of the layout, so this one is released before any throw
    // below.
    av_channel_layout_uninit(&inLayout);
    if (status < 0 || !converter_)
        throw unsupported();

    // The library's own down-mix weights centre and surround channels so that a loud stereo
    // signal can sum above full scale; an even average of all channels never does.
    std::vector<double> matrix(static_cast<std::size_t>(input.channelCount),
                               1.0 / input.channelCount);
    // The matrix has one output row with a weight per input channel; for stereo, 0.8 and 0.6 mix
    // to 0.7. It must be set before swr_init, which prepares the mixing from it.
    if (swr_set_matrix(converter_.get(), matrix.data(), input.channelCount) < 0 ||
        swr_init(converter_.get()) < 0)
        throw unsupported();
}

Resampler::~Resampler() = default;

// The scaled length plus 1024 frames of room for rounding and for sound held from earlier calls:
// 48000 frames from 48 kHz to 16 kHz give 16000 + 1024 = 17024.
std::int64_t Resampler::outputCapacity(std::int64_t frames) const {
    return static_cast<std::int64_t>(
               std::floor(static_cast<double>(frames) * outputRate_ / input_.sampleRate)) +
           1024;
}

std::optional<AudioBuffer> Resampler::convert(const AudioBuffer& buffer) {
    if (buffer.frameLength() == 0)
        return std::nullopt;
    // The converter was set up for one input shape; another channel count would make it read the
    // wrong number of planes.
    if (buffer.format() != input_)
        throw CaptureError::format("変換に失敗しました");

    std::vector<const std::uint8_t*> planes;
    for (int c = 0; c < input_.channelCount; ++c)
        planes.push_back(reinterpret_cast<const std::uint8_t*>(buffer.channel(c)));
    return run(planes.data(), static_cast<int>(buffer.frameLength()),
               outputCapacity(buffer.frameLength()));
}

std::optional<AudioBuffer> Resampler::run(const std::uint8_t** planes, int frames,
                                          std::int64_t capacity) {
    AudioBuffer output(this->output(), capacity);
    std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(output.channel(0))};
    // Null planes with 0 frames, as `flush` passes them, tell the converter that the input has
    // ended.
    const int produced = swr_convert(converter_.get(), out,
                                     static_cast<int>(output.frameCapacity()), planes, frames);
    if (produced < 0)
        throw FFmpegError("変換に失敗しました", produced);
    // Not an error: a short block may be held entirely in the filter and come out with a later
    // call.
    if (produced == 0)
        return std::nullopt;
    output.setFrameLength(produced);
    return output;
}

std::optional<AudioBuffer> Resampler::flush() {
    // With no input the converter hands out what its filter still holds.
    const int held = swr_get_out_samples(converter_.get(), 0);
    if (held <= 0)
        return std::nullopt;
    // `held` is an upper estimate of what is left; `run` cuts the length to the frames really
    // produced.
    return run(nullptr, 0, held + 1024);
}

}  // namespace quillmere
