#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The two forms of an MPEG-4 chunk file. While a chunk is recorded it is fragmented: an index
/// without samples up front, then a fragment of about a second after another, each written out
/// as soon as it is cut, so that a process killed mid-chunk (or a disk that fills) leaves a file
/// whose every whole fragment reads. A finished chunk is the usual form, one index over all its
/// samples at the end, which is what the library and every peer have always read; the samples
/// are copied across as they are, not encoded again.
namespace Mp4Fragments {

/// The header tag that carries the chunk's start time.
constexpr const char* startTag = "date";

/// `time` as the start tag says it: ISO 8601 in UTC with milliseconds.
std::string startText(Date time);

/// Whether `file` holds a fragment (a top-level "moof" box). False for a file that cannot be
/// read, for the usual form, and for a fragmented file cut off before its first fragment.
bool isFragmented(const std::filesystem::path& file);

/// The start time in the file's header; none when it has none or does not read.
std::optional<Date> startOf(const std::filesystem::path& file);

/// Copies every whole AAC packet that reads from `source` into a new file of the usual form at
/// `target`, with the start tag and the encoder's priming kept. A fragmented source is read
/// fragment by fragment (`FragmentedChunk`), so damage costs only what it touched; the usual
/// form is read as FFmpeg reads it. Returns the frames of sound copied, always more than 0 when
/// a file is left at `target`; 0 when nothing reads (no file is left at `target` then).
/// A fragment cannot say that its last packet is shorter than the others: `length`, the frames
/// its writer gave the encoder, ends the sound there. Without it the sound ends with the last
/// whole packet. Throws FFmpegError when `target` cannot be written.
std::int64_t rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::optional<std::int64_t> length = std::nullopt);

/// Frames that decode from `file` as any reader of the library reads it; 0 when it does not
/// open, and up to the first error when it breaks off.
std::int64_t framesReadable(const std::filesystem::path& file);

/// Where `mend` keeps the original of a chunk it could not read whole: "damaged" beside it.
std::filesystem::path damagedFolderOf(const std::filesystem::path& file);

/// What `mend` did with a file.
struct Mended {
    /// Whether the file is now the usual form with what read of it.
    bool replaced = false;
    /// Frames of sound the file holds now.
    std::int64_t frames = 0;
    /// Frames the file gave before the mend (`framesReadable`).
    std::int64_t originalFrames = 0;
    /// Where the original was kept, with a line beside it saying why, when not all of it read.
    std::optional<std::filesystem::path> setAside;
    /// About how many seconds of sound the original held that could not be read.
    double secondsUnread = 0;
    /// What could not be read, in the user's words; empty when all was.
    std::string damage;
    /// Whether the file is fragmented and holds the sound of a fragment (read or not).
    bool holdsFragments = false;
};

/// Brings a fragmented `file` into the usual form in place, through a file beside it and a
/// rename, so that a crash leaves one form or the other whole; `length` as for `rewrite`. The
/// new form replaces the file only when it decodes to every frame the reading found and to no
/// fewer than the file gave before; when something in the file could not be read, the original
/// is first kept in `damagedFolderOf(file)` (a link, so a full disk still takes it), with a
/// line saying why and how much was read. Nothing for a file that is not fragmented or in which
/// nothing reads. Throws FFmpegError or std::filesystem::filesystem_error when the new form or
/// the original's copy cannot be written (a full disk): the fragmented file stays as it was.
Mended mend(const std::filesystem::path& file, std::optional<std::int64_t> length = std::nullopt);

}  // namespace Mp4Fragments

}  // namespace quillmere
