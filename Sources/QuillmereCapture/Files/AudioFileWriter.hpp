#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"

namespace quillmere {

/// One audio file being written from buffers in the chunk format. The chunk writer reaches the
/// file format only through this, so tests can put a failing disk in its place.
class AudioFileWriter {
public:
    virtual ~AudioFileWriter() = default;
    /// Appends the buffer's frames; throws when they cannot be written.
    virtual void append(const AudioBuffer& buffer) = 0;
    /// Writes what is still held and the file's end; throws when that fails. Called once.
    virtual void close() = 0;
    /// Whether the file takes nothing more after a failed write (a full disk), so that what it
    /// holds is all it will hold; a file that may take the next buffer again answers false.
    virtual bool broken() const { return false; }

    /// Creates a file at `path` in the format `settings` describes; throws on failure.
    using Factory = std::function<std::unique_ptr<AudioFileWriter>(
        const std::filesystem::path& path, const ChunkFormat::FileSettings& settings)>;
};

}  // namespace quillmere
