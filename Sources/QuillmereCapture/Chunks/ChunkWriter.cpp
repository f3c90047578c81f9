#include "QuillmereCapture/Chunks/ChunkWriter.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <sys/statvfs.h>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Files/AacFileWriter.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

bool freeRoom(const std::filesystem::path& dir) {
    // The folder may not be there yet: its nearest existing parent is on the same disk.
    std::filesystem::path at = dir;
    struct statvfs disk {};
    while (::statvfs(at.c_str(), &disk) != 0) {
        if (!at.has_relative_path() || at.parent_path() == at)
            return true;
        at = at.parent_path();
    }
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >=
           ChunkWriter::roomForAChunk;
}

}  // namespace

ChunkWriter::ChunkWriter(std::filesystem::path dir, OnChunk onChunk,
                         AudioFileWriter::Factory makeFile, RoomCheck hasRoom)
    : dir_(std::move(dir)), onChunk_(std::move(onChunk)),
      makeFile_(makeFile ? std::move(makeFile) : AacFileWriter::factory()),
      hasRoom_(hasRoom ? std::move(hasRoom) : RoomCheck(freeRoom)), startedAt_(Date::now()) {}

ChunkWriter::~ChunkWriter() = default;

double ChunkWriter::currentSeconds() const {
    return static_cast<double>(frames_) / ChunkFormat::sampleRate;
}

void ChunkWriter::write(const AudioBuffer& buffer, Date time, float micPeak) {
    if (waitingForRoom_) {
        // Said once when the chunk ended; no file is made for sound that has no room.
        if (!hasRoom_(dir_))
            return;
        waitingForRoom_ = false;
        // What came in between is gone: the new chunk starts at this buffer's own time.
        cursor_.reset();
    }
    if (cursor_ && std::fabs(cursor_->since(time)) > maxGap) {
        cursor_.reset();
        finish();
    }
    const Date base = cursor_ ? *cursor_ : time;
    const std::int64_t total = buffer.frameLength();
    std::int64_t offset = 0;
    while (offset < total) {
        if (!file_)
            open(base.adding(static_cast<double>(offset) / ChunkFormat::sampleRate));
        const std::int64_t count = std::min(total - offset, ChunkFormat::frames - frames_);
        if (offset == 0 && count == total) {
            append(buffer);
            peak_ = std::max(peak_, peakOf(buffer));
        } else {
            // Only a buffer that straddles the 120-second cut is copied, piece by piece.
            const float* source = buffer.channel(0);
            if (!source)
                throw CaptureError::format("バッファを作れません");
            AudioBuffer piece(buffer.format(), count);
            std::copy(source + offset, source + offset + count, piece.channel(0));
            piece.setFrameLength(count);
            append(piece);
            peak_ = std::max(peak_, peakOf(piece));
        }
        micPeak_ = std::max(micPeak_, micPeak);
        frames_ += count;
        offset += count;
        if (frames_ >= ChunkFormat::frames)
            finish();
    }
    cursor_ = base.adding(static_cast<double>(total) / ChunkFormat::sampleRate);
}

void ChunkWriter::append(const AudioBuffer& piece) {
    try {
        file_->append(piece);
    } catch (...) {
        // A file that takes nothing more after a failed write (a full disk) ends here with what
        // reached it, for the next start to find; the next buffer opens a new chunk at the place
        // of the failed one once there is room again.
        if (file_->broken()) {
            unfinished_ = *url_;
            file_.reset();
            url_.reset();
            frames_ = 0;
            if (!hasRoom_(dir_)) {
                try {
                    throw;
                } catch (const std::exception& error) {
                    failForRoom(error);
                }
            }
        }
        throw;
    }
}

void ChunkWriter::failForRoom(const std::exception& error) {
    waitingForRoom_ = true;
    cursor_.reset();
    throw CaptureError::format(errorText::of(error) +
                               "。この塊はここで終え、空きができしだい新しい塊で録音を続けます");
}

void ChunkWriter::stop() {
    cursor_.reset();
    finish();
}

void ChunkWriter::finish() {
    if (!file_)
        return;
    auto file = std::move(file_);
    auto url = *url_;
    url_.reset();
    const std::int64_t frames = frames_;
    frames_ = 0;
    if (frames == 0) {
        try {
            file->close();
        } catch (...) {
        }
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        return;
    }
    // A chunk whose end cannot be written is neither reported as finished nor deleted: the
    // error reaches the caller with the file's place, and what was written stays in the folder.
    try {
        file->close();
    } catch (...) {
        unfinished_ = url;
        if (!hasRoom_(dir_))
            waitingForRoom_ = true;
        throw;
    }
    onChunk_(FinishedChunk{url, startedAt_, static_cast<double>(frames) / ChunkFormat::sampleRate,
                           static_cast<double>(peak_), static_cast<double>(micPeak_)});
}

void ChunkWriter::open(Date start) {
    auto url = dir_ / (text::lowercased(UUID::random().string()) + ".m4a");
    std::unique_ptr<AudioFileWriter> file;
    try {
        std::filesystem::create_directories(dir_);
        auto settings = ChunkFormat::fileSettings();
        settings.startedAt = start;
        file = makeFile_(url, settings);
    } catch (const std::exception& error) {
        std::error_code ignored;
        std::filesystem::remove(url, ignored);
        if (!hasRoom_(dir_))
            failForRoom(error);
        throw;
    }
    file_ = std::move(file);
    url_ = url;
    startedAt_ = start;
    frames_ = 0;
    peak_ = 0;
    micPeak_ = 0;
}

}  // namespace quillmere
