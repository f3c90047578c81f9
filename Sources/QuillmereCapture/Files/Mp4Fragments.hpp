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

/// Copies every whole AAC packet that reads from `source` (either form, cut off or not) into a
/// new file of the usual form at `target`, with the start tag and the encoder's priming kept.
/// Returns the frames of sound copied; 0 when nothing reads (no file is left at `target` then).
/// A fragment cannot say that its last packet is shorter than the others: `length`, the frames
/// its writer gave the encoder, ends the sound there. Without it the sound ends with the last
/// whole packet. Throws FFmpegError when `target` cannot be written.
std::int64_t rewrite(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::optional<std::int64_t> length = std::nullopt);

/// Brings a fragmented `file` into the usual form in place, through a file beside it and a
/// rename, so that a crash leaves one form or the other whole; `length` as for `rewrite`. Nothing for a file that is not
/// fragmented or in which nothing reads. Throws FFmpegError or std::filesystem::filesystem_error
/// when the new form cannot be written (a full disk): the fragmented file stays as it was.
void mend(const std::filesystem::path& file, std::optional<std::int64_t> length = std::nullopt);

}  // namespace Mp4Fragments

}  // namespace quillmere
