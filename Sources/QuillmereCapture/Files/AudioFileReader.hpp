#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"

namespace quillmere {

/// An audio file opened for reading, decoded to float at its own rate and channel count.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;
    /// The format of the buffers `read` fills.
    virtual const AudioFormat& processingFormat() const = 0;
    /// The file's length in frames (the encoder's end padding left out).
    virtual std::int64_t length() const = 0;
    /// Frames read so far.
    virtual std::int64_t framePosition() const = 0;
    /// Fills `buffer` (in the processing format) with up to its capacity of frames and sets its
    /// frame length; 0 at the end. Throws on a decoding error.
    virtual void read(AudioBuffer& buffer) = 0;

    /// Opens any audio file FFmpeg reads; throws FFmpegError when it cannot.
    static std::unique_ptr<AudioFileReader> open(const std::filesystem::path& path);
};

}  // namespace quillmere
