/*
 * Resamples each buffer, measures it, mixes in system sound if asked, then writes it, in that
 * order.
 */
#include "QuillmereCapture/Chunks/ChunkPipeline.hpp"

#include "QuillmereCapture/Audio/ChunkFormat.hpp"

namespace quillmere {

ChunkPipeline::ChunkPipeline(std::unique_ptr<ChunkWriter> writer) : writer_(std::move(writer)) {}

void ChunkPipeline::input(const AudioBuffer& buffer, Date time) {
    // A format change replaces the converter, dropping what the old filter still held.
    if (!resampler_ || resampler_->input() != buffer.format())
        resampler_ = std::make_unique<Resampler>(buffer.format());
    auto converted = resampler_->convert(buffer);
    if (!converted)
        return;
    // Taken before mixing alters `converted`, so system sound cannot mask a silent microphone.
    const float micPeak = peakOf(*converted);
    // Only exact zeros count: a quiet room still has noise, a dead input has none.
    if (micPeak == 0)
        silentFrames_ += converted->frameLength();
    else
        silentFrames_ = 0;
    if (mixSystem)
        mix_.mix(*converted);
    writer_->write(*converted, time, micPeak);
}

void ChunkPipeline::stop() {
    // State is cleared first because `writer_->stop()` may throw.
    resampler_.reset();
    mix_.reset();
    silentFrames_ = 0;
    writer_->stop();
}

}  // namespace quillmere
