#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereSender/DataRootLock.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"

namespace quillmere {

/// The recorder's persistent queue of what still has to reach its library: every finished
/// chunk and every audio file the user sends. Each item is a pair of files in "outbox" under
/// the data root, a metadata file (the item's `EnvelopeMeta` as compact JSON) and the audio
/// file, sharing one base name. Chunks are numbered by the counter file "chunk_seq" beside the
/// folder. The folder itself is the queue: nothing is held in memory, so the queue survives
/// restarts and crashes, and every question about it lists the folder again.
///
/// Chunk items: "0000000026.json" + "0000000026.m4a". File items:
/// "file-<13-digit millisecond stamp>-<8 random hex digits>.json" + the audio file.
///
/// Shared by the capture queue, file jobs and the send cycle: enqueueing and listing are
/// serialized by one lock; a flush holds it only while listing, so the network never blocks
/// enqueueing. Two flushes never run at the same time, so no item is uploaded twice. Another
/// process on the same data root (a headless run beside the application) is kept out by the
/// lock file "outbox.lock" beside the folder, taken with the same lock: numbers stay unique
/// and the crash clean-up never takes another process's half-written pair.
class ChunkOutbox {
public:
    struct Item {
        EnvelopeMeta meta;
        std::filesystem::path audio;
        std::filesystem::path metaFile;
        bool operator==(const Item&) const = default;
    };

    struct FlushResult {
        std::int64_t sent = 0;
        /// The text of the failure that ended the flush; absent when every item went.
        std::optional<std::string> error;
        /// Whether that failure was the library saying it is overloaded (503).
        bool busy = false;
        bool operator==(const FlushResult&) const = default;
    };

    /// Opens the queue of the data root `root`: creates "outbox" (and missing parents) and
    /// removes half pairs left by a crash. Throws `std::filesystem::filesystem_error` when the
    /// folder cannot be made.
    explicit ChunkOutbox(const std::filesystem::path& root);
    /// The queue of `root` as it is, for looking only: nothing is made or removed, and a missing
    /// "outbox" folder reads as an empty queue.
    struct LookOnly {};
    ChunkOutbox(const std::filesystem::path& root, LookOnly);
    ChunkOutbox(const ChunkOutbox&) = delete;
    ChunkOutbox& operator=(const ChunkOutbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& counter() const { return counter_; }

    /// The queued items in send order: chunks by sequence number, then files in the order they
    /// were queued. Unreadable metadata, a missing audio file or an extension that is not a
    /// plain one (see `isExtension`) keeps a pair out of every listing; it is left on disk.
    std::vector<Item> items() const;
    std::int64_t count() const;
    /// Bytes of the queued audio files (a size that cannot be read counts 0).
    std::int64_t bytes() const;

    /// Queues a finished chunk: numbers it, writes its metadata and moves `file` into the queue.
    /// The number is the counter's, raised above every chunk still queued, so a lost or rewound
    /// counter never reuses one. On success the file has been moved; on failure it is where it
    /// was, and nothing is queued. Throws the file system's error, or `QuillmereError` for a
    /// file whose extension cannot name a queued file or for facts that cannot be true
    /// (`Chunk::implausibleFact`).
    EnvelopeMeta enqueue(const std::filesystem::path& file, Date startedAt, double duration,
                         std::optional<double> peak, const std::string& device);

    /// Queues an audio file with the caller's metadata (its kind becomes file, its seq 0);
    /// the file is moved (`move`) or copied. `meta.ext` must pass `isExtension`, else
    /// `QuillmereError` is thrown and nothing happens. Other failures throw the file system's
    /// error and leave nothing queued.
    EnvelopeMeta enqueueFile(const std::filesystem::path& file, EnvelopeMeta meta, bool move);

    /// Seals and uploads the queued items in order, removing each pair once the library has
    /// taken it; the first failure (reading, sealing, uploading) ends the flush, and the next
    /// one starts again with that item. Blocks the calling thread for the network.
    FlushResult flush(const BoxClient& client, const Identity& identity, const Card& library);

    /// The 36-character upload name of an item, taken only from its metadata file's name so
    /// that an item sent again carries the same name: "c0000000-0000-4000-8000-" + the chunk
    /// number in twelve hex digits, or "f" + seven characters of the random tag +
    /// "-0000-4000-8000-" + the stamp in twelve hex digits.
    static std::string envelopeName(const Item& item);

    /// A chunk's name: its start as "yyyyMMdd_HHmmss" in the local time zone, "." and `ext`.
    static std::string fileName(Date startedAt, std::string_view ext);

    /// Whether `ext` is a plain extension (1 to 10 of a–z and 0–9), the only ones the library
    /// accepts and the only ones that may become part of a path here.
    static bool isExtension(std::string_view ext);

    /// The clock of file stamps; tests may replace it before the outbox is shared.
    std::function<Date()> clock = &Date::now;

private:
    std::vector<Item> scan() const;
    std::int64_t storedNext() const;
    void writeCounter(std::int64_t next) const;
    void cleanUp() const;
    /// Takes the other processes' lock, except when only looking.
    std::unique_lock<DataRootLock> othersLock() const;
    void refuseWhenLooking() const;

    std::filesystem::path dir_;
    std::filesystem::path counter_;
    mutable std::mutex lock_;
    mutable DataRootLock shared_;  // the same lock for other processes
    /// Made for looking only: other processes' lock is not taken (its file is not made), and
    /// nothing is written.
    bool lookOnly_ = false;
    std::mutex flushing_;
    std::int64_t lastFileStamp_ = 0;
};

}  // namespace quillmere
