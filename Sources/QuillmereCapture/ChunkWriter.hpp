#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCapture/AudioBuffer.hpp"
#include "QuillmereCapture/AudioFileWriter.hpp"
#include "QuillmereCapture/FinishedChunk.hpp"
#include "QuillmereCore/Date.hpp"

namespace quillmere {

/// A chunk whose end could not be written. Its file stays where it was written, and `url` says
/// where, so that its owner can still keep it or hand it over; the text is the failure's own.
class UnfinishedChunk : public std::exception {
public:
    UnfinishedChunk(std::filesystem::path url, std::string text)
        : url_(std::move(url)), text_(std::move(text)) {}
    const std::filesystem::path& url() const { return url_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::filesystem::path url_;
    std::string text_;
};

/// Lays buffers in the chunk format end to end on one time line and cuts them into chunk files
/// of at most 120 seconds. Used from one thread (queue) at a time; holds no lock.
class ChunkWriter {
public:
    using OnChunk = std::function<void(const FinishedChunk&)>;

    /// Nothing is created on disk until the first frame is written.
    ChunkWriter(std::filesystem::path dir, OnChunk onChunk, AudioFileWriter::Factory makeFile = {});
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter();

    /// Appends a buffer in the chunk format whose first sample was heard at `time`; `micPeak`
    /// is the microphone-only peak the caller measured for it. Throws when a file cannot be
    /// created, written or finished.
    void write(const AudioBuffer& buffer, Date time, float micPeak);

    /// Finishes the open chunk and clears the time line, so the next write starts a new one at
    /// its own time. Throws `UnfinishedChunk` when the open chunk could not be finished; the
    /// writer is idle and usable either way. `write` throws it too when a cut fails.
    void stop();

    /// Length of the open chunk in seconds.
    double currentSeconds() const;
    const std::filesystem::path& dir() const { return dir_; }

    /// A buffer stamped more than this far from where the time line expects it starts a new one.
    static constexpr double maxGap = 2.0;

private:
    void finish();
    void open(Date start);

    std::filesystem::path dir_;
    OnChunk onChunk_;
    AudioFileWriter::Factory makeFile_;
    std::unique_ptr<AudioFileWriter> file_;
    std::optional<std::filesystem::path> url_;
    Date startedAt_;
    std::int64_t frames_ = 0;
    float peak_ = 0;
    float micPeak_ = 0;
    std::optional<Date> cursor_;
};

}  // namespace quillmere
