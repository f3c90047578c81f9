#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Chunks/FinishedChunk.hpp"
#include "QuillmereCapture/Files/AudioFileWriter.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Lays buffers in the chunk format end to end on one time line and cuts them into chunk files
/// of at most 120 seconds. Used from one thread (queue) at a time; holds no lock.
class ChunkWriter {
public:
    using OnChunk = std::function<void(const FinishedChunk&)>;
    /// Whether the disk of a folder has room for a chunk; the default asks the file system for
    /// `roomForAChunk` bytes free, and answers yes when it cannot tell.
    using RoomCheck = std::function<bool(const std::filesystem::path& dir)>;

    /// Nothing is created on disk until the first frame is written.
    ChunkWriter(std::filesystem::path dir, OnChunk onChunk, AudioFileWriter::Factory makeFile = {},
                RoomCheck hasRoom = {});
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter();

    /// Appends a buffer in the chunk format whose first sample was heard at `time`; `micPeak`
    /// is the microphone-only peak the caller measured for it. Throws when a file cannot be
    /// created, written or finished. When that is for want of room, the chunk ends there, the
    /// error says so once, and the buffers that come while the disk stays full are dropped
    /// without a file being made for them; the first buffer after room is back starts a new
    /// chunk at its own time.
    void write(const AudioBuffer& buffer, Date time, float micPeak);

    /// Finishes the open chunk and clears the time line, so the next write starts a new one at
    /// its own time. Throws when the open chunk could not be finished; the writer is idle and
    /// usable either way.
    void stop();

    /// The file of the last chunk whose end could not be written (the error thrown from `write`
    /// or `stop` says why), handed over once: the file stays where it is, for the owner to keep
    /// or hand on. Absent when no chunk was left unfinished since the last call.
    std::optional<std::filesystem::path> takeUnfinished() { return std::exchange(unfinished_, {}); }

    /// Length of the open chunk in seconds.
    double currentSeconds() const;
    const std::filesystem::path& dir() const { return dir_; }

    /// Whether buffers are being dropped until the disk has room again.
    bool waitingForRoom() const { return waitingForRoom_; }

    /// A buffer stamped more than this far from where the time line expects it starts a new one.
    static constexpr double maxGap = 2.0;
    /// Free bytes a new chunk waits for after a full disk: two of the longest chunks.
    static constexpr std::uint64_t roomForAChunk = 1024 * 1024;

private:
    void finish();
    void open(Date start);
    void append(const AudioBuffer& piece);
    [[noreturn]] void failForRoom(const std::exception& error);

    std::filesystem::path dir_;
    OnChunk onChunk_;
    AudioFileWriter::Factory makeFile_;
    RoomCheck hasRoom_;
    bool waitingForRoom_ = false;
    std::unique_ptr<AudioFileWriter> file_;
    std::optional<std::filesystem::path> url_;
    Date startedAt_;
    std::int64_t frames_ = 0;
    float peak_ = 0;
    float micPeak_ = 0;
    std::optional<Date> cursor_;
    std::optional<std::filesystem::path> unfinished_;
};

}  // namespace quillmere
