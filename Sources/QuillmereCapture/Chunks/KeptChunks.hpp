#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCapture/Chunks/FinishedChunk.hpp"

namespace quillmere {

/// Finished chunks that whoever takes them (the library, the outbox) refused for now wait in the
/// capture's working folder until a later try takes them; nothing recorded is deleted for a
/// failure of the moment. A kept chunk carries its facts in a record beside it
/// ("<chunk>.pending.json"), or, when that cannot be written either (a full disk refuses both),
/// in its own name: a rename needs no new space.
namespace KeptChunks {

constexpr std::string_view recordSuffix = ".pending.json";
constexpr std::string_view nameMark = ".kept_";

/// "<chunk>.pending.json".
std::filesystem::path recordOf(const std::filesystem::path& chunk);
/// Whether `path` is named like a record ("….pending.json").
bool isRecord(const std::filesystem::path& path);
/// The chunk a record belongs to.
std::filesystem::path chunkOfRecord(const std::filesystem::path& record);

/// The name that keeps the facts of `chunk`: "<stem>.kept_<start ms>_<duration ms>_<peak in
/// millionths><ext>" beside it.
std::filesystem::path keptNameOf(const FinishedChunk& chunk);
/// The facts a kept name carries (`url` is `chunk`); none for any other name.
std::optional<FinishedChunk> factsInName(const std::filesystem::path& chunk);

/// Keeps a refused chunk: writes its record, or when that fails renames it to its kept name.
/// Nothing when the file is gone. Returns where the chunk now is (none when it is gone or could
/// be kept neither way).
std::optional<std::filesystem::path> keep(const FinishedChunk& chunk);

/// The facts of a chunk file an earlier run finished but never handed over (it ended between
/// the two): when it reads whole as audio with at least one frame, its duration and peak, and
/// as its start the time it was last written less its duration. None for what does not read as
/// audio (cut off while being written).
std::optional<FinishedChunk> readLeftover(const std::filesystem::path& file);

/// What `sweep` did.
struct SweepResult {
    /// Chunks `take` accepted.
    int taken = 0;
    /// Chunks still kept because `take` refused them.
    int kept = 0;
    /// The description of the last refusal.
    std::optional<std::string> lastError;
    /// Chunk files removed because they held no sound at all (cut off before their first
    /// second).
    int cleared = 0;
    /// Chunks of which not all could be read: what read was handed on, and the original kept
    /// in the damaged folder.
    int damaged = 0;
    /// Seconds handed on of those chunks, and about how many seconds in them did not read.
    double secondsKept = 0;
    double secondsUnread = 0;
    /// Chunk files that hold sound of which nothing could be read: kept in the damaged folder.
    int unreadable = 0;
    /// The damaged folder, when anything went there.
    std::optional<std::filesystem::path> damagedFolder;
};

/// What the owner says of cleared chunk files, or none when nothing was cleared.
std::optional<std::string> clearedText(const SweepResult& result);

/// What the owner says of what the sweep found: damaged chunks with what was kept of them and
/// what could not be read, unreadable ones kept aside, and cleared ones; none when it found
/// nothing of the kind.
std::optional<std::string> summaryText(const SweepResult& result);

/// Hands every chunk of `folder` that an earlier run left to `take` (which throws to refuse
/// and, when it accepts, has moved the file away): the kept ones by record or by name, and every
/// other ".m4a" file that reads as audio (see `readLeftover`), a chunk cut off while recorded
/// brought into the usual form first (`Mp4Fragments::mend`, which keeps the original of a damaged
/// one in the folder's "damaged" folder); one that cannot be for want of room stays as it is,
/// counted as kept, for a later sweep. A refused chunk stays kept (a leftover is kept as `keep`
/// does). A chunk file that holds sound of which nothing reads goes to the damaged folder too;
/// only what holds no sound (a chunk file cut off before its first second, records without
/// their chunk, stray files) is removed, and the folder too once nothing is kept. Only the
/// process that owns the folder may sweep it.
SweepResult sweep(const std::filesystem::path& folder,
                  const std::function<void(const FinishedChunk&)>& take);

/// Hands the chunks already kept in `folder` (by record or by name) to `take` again, leaving
/// everything else alone: safe beside a capture that writes into the folder. True when some
/// chunk is still kept afterwards.
bool retry(const std::filesystem::path& folder,
           const std::function<void(const FinishedChunk&)>& take);

}  // namespace KeptChunks

}  // namespace quillmere
