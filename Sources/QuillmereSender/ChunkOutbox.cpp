/*
 * Keeps the send queue as pairs of files in one folder and works on it by listing that folder.
 * Queueing writes a pair under both the thread lock and the lock shared with other processes; a
 * flush takes a listing, then reads, seals and uploads each pair and removes it. A pair is listed
 * only when its metadata decodes and its audio exists, so losing either half takes the item out of
 * the queue. Locks are taken in one order: the flush lock, the thread lock, then the process lock.
 */
#include "QuillmereSender/ChunkOutbox.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "QuillmereCore/Records/ChunkFacts.hpp"
#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

/// Metadata files are a few hundred bytes; anything much larger is not one of ours.
constexpr std::uintmax_t maxMetaFile = 64 * 1024;

std::optional<std::string> readFile(const fs::path& file, std::uintmax_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // The size is checked before anything is read, so an oversized file is never loaded.
    if (ec || size > limit)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

// Reads the whole file into `bytes`, written over from the start: a buffer kept from one
// file to the next is reused without being cleared first.
void readAudio(const fs::path& file, Bytes& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read", file,
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    bytes.clear();
    char piece[64 * 1024];
    // The last read usually comes up short and fails, yet its bytes still count: 100000 bytes
    // arrive as 65536 and then 34464. Testing the read alone would drop that tail.
    while (in.read(piece, sizeof piece) || in.gcount() > 0)
        bytes.insert(bytes.end(), piece, piece + in.gcount());
    if (in.bad())
        throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
}

// Touches only A to Z, so the result does not depend on the locale, and other bytes pass
// unchanged.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

/// The extension of a path without its dot, as it stands.
std::string extensionOf(const fs::path& file) {
    const std::string ext = file.extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

/// The name without its last extension; a name without a dot is its own stem.
std::string baseOf(const std::string& name) {
    // "0000000026.m4a" gives "0000000026", which is how the two halves of a pair find each other.
    // A leading dot does not start an extension.
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

/// Moves a file, also across file systems (copy, then remove the original); on failure the
/// original stays where it was and no partial copy is left.
void moveFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return;
    // Only a move between file systems is worth a copy; after another error the file has not moved
    // and the caller gets that error.
    if (ec != std::errc::cross_device_link)
        throw fs::filesystem_error("cannot move", from, to, ec);
    try {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    } catch (...) {
        fs::remove(to, ec);
        throw;
    }
    fs::remove(from, ec);
}

std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12a", a sign, a space or a number beyond 64 bits gives no
    // value.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

QuillmereError badExtension(std::string_view ext) {
    return QuillmereError(60, "この拡張子のファイルは送れません: " + std::string(ext));
}

}  // namespace

ChunkOutbox::ChunkOutbox(const fs::path& root)
    : dir_(root / "outbox"), counter_(root / "chunk_seq"), shared_(root / "outbox.lock") {
    // Making the folder also makes the root, where the lock file lies. The clean-up needs both
    // locks because a pair that is just being written looks the same as a half left by a crash.
    privateFiles::createDirectories(dir_);
    std::lock_guard guard(lock_);
    std::lock_guard others(shared_);
    cleanUp();
}

ChunkOutbox::ChunkOutbox(const fs::path& root, LookOnly)
    : dir_(root / "outbox"), counter_(root / "chunk_seq"), shared_(root / "outbox.lock"),
      lookOnly_(true) {}

std::unique_lock<DataRootLock> ChunkOutbox::othersLock() const {
    // Callers hold the result either way: when only looking it is a lock that owns nothing, and
    // its destructor then releases nothing.
    std::unique_lock others(shared_, std::defer_lock);
    if (!lookOnly_)
        others.lock();
    return others;
}

// The writing methods call this first, before they take a lock or touch a file.
void ChunkOutbox::refuseWhenLooking() const {
    if (lookOnly_)
        throw std::logic_error("the send queue was opened for looking only");
}

bool ChunkOutbox::isExtension(std::string_view ext) {
    if (ext.empty() || ext.size() > 10)
        return false;
    // Dots and slashes fail here, so an extension read from metadata cannot lead out of the
    // folder. Capitals fail too: enqueue lowers them beforehand, while enqueueFile refuses "M4A".
    return std::all_of(ext.begin(), ext.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The caller must hold the locks, since this takes none itself. A folder that cannot be opened
// reads as an empty queue.
std::vector<ChunkOutbox::Item> ChunkOutbox::scan() const {
    std::vector<Item> items;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec)
        return items;
    for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || name.size() <= 5 ||
            name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        const auto text = readFile(it->path(), maxMetaFile);
        if (!text)
            continue;
        EnvelopeMeta meta;
        try {
            meta = JSONDecoder::decode<EnvelopeMeta>(std::string_view(*text));
        } catch (const std::exception&) {
            continue;
        }
        // The extension becomes part of a path: only a plain one may, as on the library.
        if (!isExtension(meta.ext))
            continue;
        const fs::path audio = dir_ / (name.substr(0, name.size() - 5) + "." + meta.ext);
        if (!fs::exists(audio, ec))
            continue;
        items.push_back({std::move(meta), audio, it->path()});
    }
    // Queued files all carry the number 0, so their names decide. The stamp has a fixed width of
    // 13 digits, which makes text order the order of time.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const bool aFile = a.meta.kind == EnvelopeMeta::Kind::file;
        const bool bFile = b.meta.kind == EnvelopeMeta::Kind::file;
        if (aFile != bFile)
            return !aFile;
        if (a.meta.seq != b.meta.seq)
            return a.meta.seq < b.meta.seq;
        return a.metaFile.filename().string() < b.metaFile.filename().string();
    });
    return items;
}

void ChunkOutbox::cleanUp() const {
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec)
        return;
    // Entries are grouped by the name without its last extension. A lone "0000000026.json" goes,
    // but beside "0000000026.m4a" both stay. Names that start with a dot are not counted.
    std::map<std::string, std::vector<fs::path>> groups;
    for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        groups[baseOf(name)].push_back(it->path());
    }
    // A lone half is what a crash between the two writes, or the two removals, leaves behind.
    for (const auto& [base, entries] : groups)
        if (entries.size() == 1)
            fs::remove_all(entries.front(), ec);
}

std::vector<ChunkOutbox::Item> ChunkOutbox::items() const {
    std::lock_guard guard(lock_);
    // Declared after the guard, so it is released before it. The listing is a copy: the folder may
    // change as soon as this returns.
    const auto others = othersLock();
    return scan();
}

std::int64_t ChunkOutbox::count() const {
    std::lock_guard guard(lock_);
    const auto others = othersLock();
    return static_cast<std::int64_t>(scan().size());
}

std::int64_t ChunkOutbox::bytes() const {
    // Takes the locks through items(), as the mutex cannot be locked twice by one thread. Sizes
    // are read after the release, so an item sent in between counts 0.
    const auto queued = items();
    std::int64_t total = 0;
    for (const auto& item : queued) {
        std::error_code ec;
        const auto size = fs::file_size(item.audio, ec);
        if (!ec)
            total += static_cast<std::int64_t>(size);
    }
    return total;
}

// The file holds the next free number, not the last one used. Missing or malformed text gives 0,
// which enqueue then corrects against the queue.
std::int64_t ChunkOutbox::storedNext() const {
    const auto text = readFile(counter_, 1024);
    if (!text)
        return 0;
    const std::string trimmed = text::trim(*text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size())
        return 0;
    return value;
}

void ChunkOutbox::writeCounter(std::int64_t next) const {
    writeFileAtomically(counter_, std::to_string(next), 0600);
}

std::string ChunkOutbox::fileName(Date startedAt, std::string_view ext) {
    const auto r = LocalZone::reading(startedAt);
    // This text stays when the date has no local reading, so the chunk still gets a name.
    char text[64] = "00000000_000000";
    if (r)
        std::snprintf(text, sizeof text, "%04lld%02d%02d_%02d%02d%02d",
                      static_cast<long long>(r->year), r->month, r->day, r->hour, r->minute,
                      r->second);
    return std::string(text) + "." + std::string(ext);
}

EnvelopeMeta ChunkOutbox::enqueue(const fs::path& file, Date startedAt, double duration,
                                  std::optional<double> peak, const std::string& device) {
    refuseWhenLooking();
    std::lock_guard guard(lock_);
    std::lock_guard others(shared_);
    const std::string ext = lowerASCII(extensionOf(file));
    if (!isExtension(ext))
        throw badExtension(ext);
    // Facts that cannot be true would reach the library as they are: the caller keeps the chunk,
    // and whoever hands it again measures them from its audio.
    if (const auto problem = ChunkFacts::problem(startedAt, duration, peak))
        throw QuillmereError(ChunkFacts::implausibleCode, *problem);

    // Starting at -1 makes the first number of an empty queue 0, even if the counter holds a
    // negative value. With 26 queued, a lost counter gives 27, while a counter of 30 gives 30.
    // Queued files are left out because they do not use the counter.
    std::int64_t largest = -1;
    for (const auto& item : scan())
        if (item.meta.kind != EnvelopeMeta::Kind::file)
            largest = std::max(largest, item.meta.seq);
    const std::int64_t seq = std::max(storedNext(), largest + 1);

    char base[32];
    std::snprintf(base, sizeof base, "%010lld", static_cast<long long>(seq));

    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::chunk;
    meta.device = device;
    meta.startedAt = startedAt;
    meta.seq = seq;
    meta.duration = duration;
    meta.peak = peak;
    meta.name = fileName(startedAt, ext);
    meta.ext = ext;

    // The counter moves first: a crash after it burns a number but never gives one twice.
    writeCounter(seq + 1);
    const fs::path metaFile = dir_ / (std::string(base) + ".json");
    // The move comes last: up to then the caller's file is untouched, and after it nothing is left
    // that could fail and need the file moved back.
    try {
        writeFileAtomically(metaFile, JSONEncoder::compact().encode(meta), 0600);
        moveFile(file, dir_ / (std::string(base) + "." + ext));
    } catch (...) {
        std::error_code ec;
        fs::remove(metaFile, ec);
        // Gives the unused number back. Failing here only leaves a gap in the numbers, so that
        // error is dropped and the throw below passes on the first one.
        try {
            writeCounter(seq);
        } catch (const std::exception&) {
        }
        throw;
    }
    return meta;
}

EnvelopeMeta ChunkOutbox::enqueueFile(const fs::path& file, EnvelopeMeta meta, bool move) {
    refuseWhenLooking();
    meta.kind = EnvelopeMeta::Kind::file;
    meta.seq = 0;
    if (!isExtension(meta.ext))
        throw badExtension(meta.ext);

    std::lock_guard guard(lock_);
    std::lock_guard others(shared_);
    auto stamp = static_cast<std::int64_t>(std::floor(clock().secondsSince1970 * 1000));
    // Stamps must rise for files to go out in the order they were queued. If the clock stands
    // still or runs back after 1700000000000, the next stamp is 1700000000001.
    if (stamp <= lastFileStamp_)
        stamp = lastFileStamp_ + 1;
    lastFileStamp_ = stamp;

    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "file-%013lld-", static_cast<long long>(stamp));
    // The random digits keep names apart when another process queues a file in the same
    // millisecond.
    const std::string base = prefix + lowerASCII(UUID::random().string().substr(0, 8));
    const fs::path audio = dir_ / (base + "." + meta.ext);
    if (move) {
        moveFile(file, audio);
    } else {
        try {
            fs::copy_file(file, audio);
        } catch (...) {
            std::error_code ec;
            fs::remove(audio, ec);
            throw;
        }
    }
    try {
        writeFileAtomically(dir_ / (base + ".json"), JSONEncoder::compact().encode(meta), 0600);
    } catch (...) {
        std::error_code ec;
        fs::remove(audio, ec);
        throw;
    }
    return meta;
}

ChunkOutbox::FlushResult ChunkOutbox::flush(const BoxClient& client, const Identity& identity,
                                            const Card& library) {
    refuseWhenLooking();
    std::lock_guard flushing(flushing_);
    // The queue locks are free again after this line, so enqueueing goes on during the uploads.
    // What is queued from here on waits for the next flush.
    const auto queued = items();
    FlushResult result;
    // One audio buffer and one envelope buffer for all the items: each item is written over
    // the last one's bytes instead of into newly cleared memory.
    Bytes audio;
    Bytes envelope;
    for (const auto& item : queued) {
        try {
            readAudio(item.audio, audio);
            Envelope::seal(audio, item.meta, identity, library, envelope);
            // Removal must wait until this returns. A crash in between sends the item again, under
            // the same name.
            client.put(envelope, envelopeName(item));
        } catch (const std::exception& e) {
            result.error = e.what();
            // The cast gives null for other kinds of failure, so busy stays false for them. The
            // items sent before the failure remain counted.
            const auto* refusal = dynamic_cast<const TransferError*>(&e);
            result.busy = refusal && refusal->kind() == TransferError::Kind::rejected &&
                          refusal->status() == 503;
            return result;
        }
        // Errors are ignored because removing either file already takes the pair out of the
        // listing. A half that stays behind is removed when the queue is next opened for writing.
        std::error_code ec;
        fs::remove(item.audio, ec);
        fs::remove(item.metaFile, ec);
        ++result.sent;
    }
    return result;
}

std::string ChunkOutbox::envelopeName(const Item& item) {
    const std::string stem = baseOf(item.metaFile.filename().string());
    char tail[32];
    // "file-1700000000000-1a2b3c4d" becomes "f1a2b3c4-0000-4000-8000-018bcfe56800": the stamp in
    // hex, and the tag without its eighth digit.
    if (stem.rfind("file-", 0) == 0) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start <= stem.size()) {
            const auto dash = stem.find('-', start);
            const auto end = dash == std::string::npos ? stem.size() : dash;
            // Empty pieces are skipped, so doubled dashes do not shift the stamp and the tag.
            if (end > start)
                pieces.push_back(stem.substr(start, end - start));
            if (dash == std::string::npos)
                break;
            start = dash + 1;
        }
        // A missing or unreadable stamp becomes 0 instead of an error.
        const std::uint64_t number = pieces.size() > 1 ? unsignedDecimal(pieces[1]).value_or(0) : 0;
        std::string tag = pieces.size() > 2 ? lowerASCII(pieces[2].substr(0, 7)) : "";
        // Pads a short tag to keep the length fixed: "ab" becomes "ab00000".
        tag.resize(7, '0');
        std::snprintf(tail, sizeof tail, "%012" PRIx64, number);
        return "f" + tag + "-0000-4000-8000-" + tail;
    }
    // The leading zeros do not matter: "0000000026" reads as 26 and ends the name with
    // "00000000001a".
    std::snprintf(tail, sizeof tail, "%012" PRIx64, unsignedDecimal(stem).value_or(0));
    return std::string("c0000000-0000-4000-8000-") + tail;
}

}  // namespace quillmere
