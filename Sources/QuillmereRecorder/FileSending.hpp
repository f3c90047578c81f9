#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"

namespace quillmere {

class ChunkOutbox;

/// Sending audio files recorded elsewhere to the library, one file per conversation: the
/// stateless steps shared by the send-files page and the watched folder. Blocking; callers run
/// `enqueue` off the main thread.
///
///     for (const auto& file : FileSending::expand(chosen))
///         FileSending::enqueue(file, "ICレコーダー", sender.outbox(), root / "tmp");
class FileSending {
public:
    FileSending() = delete;

    /// The lower-case extensions taken as audio.
    static const std::set<std::string>& audioExtensions();

    /// Whether the file's extension, in lower case, is one of `audioExtensions`.
    static bool isAudio(const std::filesystem::path& file);

    /// The audio files that the chosen locations stand for, in the order given: a folder gives
    /// its audio files (recursively, hidden entries skipped) in a file browser's order of their
    /// full paths; any other location is kept when its extension is an audio one, whether or not
    /// anything exists there yet. Everything else is dropped; duplicates are kept.
    static std::vector<std::filesystem::path>
    expand(const std::vector<std::filesystem::path>& chosen);

    /// Queues `file` in the outbox as an item of kind file stamped with `device` (trimmed) and
    /// returns the stored metadata. Every file is opened as audio first; "m4a", "mp3" and "flac"
    /// files are then copied as they are; every other file is converted to the chunk format in
    /// `work` (made when missing) first, and the converted copy is moved into the outbox. The
    /// chosen file is never changed. Throws CaptureError::format ("音声として読めません: " +
    /// the file's name) for a file that cannot be read as audio (an empty file, text under an
    /// audio name: the library would refuse it) and for anything that is not a regular file (a
    /// folder, a pipe), which is refused before it is opened for reading; the converter's and
    /// the file system's errors otherwise; a failure leaves nothing in the outbox or in `work`.
    static EnvelopeMeta enqueue(const std::filesystem::path& file, const std::string& device,
                                ChunkOutbox& outbox, const std::filesystem::path& work);

    /// Converts any audio file FFmpeg reads into AAC in an MPEG-4 file, 16 kHz, one channel,
    /// 32 kbit/s, streaming in fixed blocks; replaces a file at `output`. A conversion that fails
    /// once the output exists removes it again.
    static void convertToM4A(const std::filesystem::path& input,
                             const std::filesystem::path& output);
};

}  // namespace quillmere
