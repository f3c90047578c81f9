#pragma once

#include <memory>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/Resampler.hpp"
#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Sound/SystemMix.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Brings microphone buffers into the chunk format, measures the microphone alone, adds the
/// computer's own sound when asked and hands the result to the writer. Runs on one queue (the
/// recorder's capture queue); holds no lock.
class ChunkPipeline {
public:
    explicit ChunkPipeline(std::unique_ptr<ChunkWriter> writer);

    /// One microphone buffer in any format; `time` is when its first sample was heard. Throws
    /// conversion and write errors; the pipeline stays usable for the next buffer.
    void input(const AudioBuffer& buffer, Date time);
    /// Finishes the open chunk and returns to the first state, keeping `mixSystem`. Throws when
    /// the open chunk could not be finished (after the reset).
    void stop();

    ChunkWriter& writer() { return *writer_; }
    SystemMix& mix() { return mix_; }
    bool mixSystem = false;
    /// Counted in frames, so that ten seconds of buffers make exactly 10.0.
    double silentSeconds() const { return static_cast<double>(silentFrames_) / 16000.0; }
    /// The converter in use, if any (its input format tells which source it serves).
    const Resampler* resampler() const { return resampler_.get(); }

private:
    std::unique_ptr<ChunkWriter> writer_;
    SystemMix mix_;
    std::unique_ptr<Resampler> resampler_;
    std::int64_t silentFrames_ = 0;
};

}  // namespace quillmere
