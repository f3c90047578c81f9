#include "QuillmereCore/Store/Store.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Records/ChunkFacts.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view duplicateQuery =
    "SELECT 1 FROM chunks WHERE source = ? AND started_at = ? AND seq = ? LIMIT 1";
constexpr std::string_view insertStatement =
    "INSERT INTO chunks (device_id, source, started_at, seq, duration, peak, audio_path, stage, "
    "created_at)\nVALUES (?,?,?,?,?,?,?, 'detect', ?)";
constexpr std::string_view localChunkSeqKey = "local_chunk_seq";
/// A chunk given up after its failures: out of the open chunks, its audio still there. A chunk
/// taken into a recording or retired as silent has no audio path any more.
constexpr std::string_view givenUp =
    "stage = 'used' AND audio_path IS NOT NULL AND error IS NOT NULL";

/// Renames when it can; across file systems it copies and removes the original, as a file
/// manager's move does. Throws the file system's error and leaves the source in place.
void moveFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return;
    if (ec != std::errc::cross_device_link)
        throw fs::filesystem_error("cannot move file", from, to, ec);
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw fs::filesystem_error("cannot move file", from, to, ec);
    }
    fs::remove(from, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw fs::filesystem_error("cannot move file", from, to, ec);
    }
}

std::string lowercasedASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

/// The part of the file's name after its last dot; empty when it has none.
std::string extensionOf(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

/// A LIKE pattern that matches texts beginning with `prefix` taken literally: its own "%", "_"
/// and the escape character lose their pattern meaning.
std::string literalPrefixPattern(const std::string& prefix) {
    std::string pattern;
    pattern.reserve(prefix.size() + 2);
    for (char c : prefix) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

std::vector<Chunk> chunksOf(const std::vector<Row>& rows) {
    std::vector<Chunk> chunks;
    chunks.reserve(rows.size());
    for (const auto& row : rows)
        chunks.emplace_back(row);
    return chunks;
}

}  // namespace

std::optional<std::int64_t> Store::insertChunk(const std::optional<std::string>& deviceID,
                                               const std::string& source, Date startedAt,
                                               std::int64_t seq, double duration,
                                               std::optional<double> peak,
                                               const std::string& audioPath) {
    // One transaction, so that the id read back is this insert's.
    return db.transaction([&]() -> std::optional<std::int64_t> {
        if (!db.query(duplicateQuery, source, startedAt, seq).empty())
            return std::nullopt;
        db.execute(insertStatement,
                   {deviceID, source, startedAt, seq, duration, peak, audioPath, clock()});
        return db.lastInsertRowID();
    });
}

std::optional<std::int64_t> Store::insertLocalChunk(const fs::path& file, const std::string& source,
                                                    Date startedAt, double duration,
                                                    std::optional<double> peak) {
    // Facts that cannot be true are refused before the file moves: the caller keeps the chunk,
    // and whoever hands it again measures them from its audio.
    if (const auto problem = ChunkFacts::problem(startedAt, duration, peak))
        throw QuillmereError(ChunkFacts::implausibleCode, *problem);
    const std::string relative = "chunks/" + AppPaths::dayDirectory(startedAt) + "/" +
                                 lowercasedASCII(UUID::random().string()) + "." + extensionOf(file);
    const auto destination = paths.audioURL(relative);
    if (!destination)
        throw fs::filesystem_error("invalid chunk path", fs::path(relative),
                                   std::make_error_code(std::errc::invalid_argument));
    fs::create_directories(destination->parent_path());
    moveFile(file, *destination);

    // Numbering, duplicate check and insert are one transaction: a failure leaves the number
    // unspent, and the file goes back so that no chunk file stays in the library without a row.
    std::optional<std::int64_t> id;
    try {
        id = db.transaction([&]() -> std::optional<std::int64_t> {
            const auto stored = settingValue(localChunkSeqKey);
            const std::int64_t seq = stored ? numbers::parseInt64(*stored).value_or(0) : 0;
            // The successor of the largest number does not fit; its text reads back as 0.
            const std::string next = seq == std::numeric_limits<std::int64_t>::max()
                                         ? "9223372036854775808"
                                         : std::to_string(seq + 1);
            setSettingValue(localChunkSeqKey, next);
            if (!db.query(duplicateQuery, source, startedAt, seq).empty())
                return std::nullopt;
            db.execute(insertStatement,
                       {std::nullopt, source, startedAt, seq, duration, peak, relative, clock()});
            return db.lastInsertRowID();
        });
    } catch (...) {
        try {
            moveFile(*destination, file);
        } catch (...) {
            // The error that made the insert fail is the one worth reporting.
        }
        throw;
    }
    if (!id) {
        std::error_code ignored;
        fs::remove(*destination, ignored);
    }
    return id;
}

std::vector<Chunk> Store::chunksToDetect() {
    return chunksOf(db.query("SELECT * FROM chunks WHERE stage = 'detect' AND attempts < ? ORDER "
                             "BY started_at, seq",
                             Chunk::attemptLimit));
}

void Store::setChunkSpeech(std::int64_t id, const std::vector<TimeRange>& speech) {
    db.execute("UPDATE chunks SET speech = ?, stage = 'ready', error = NULL WHERE id = ?",
               Chunk::encode(speech), id);
}

void Store::setChunkError(std::int64_t id, const std::string& message, bool giveUp) {
    // Both statements in one transaction: counting the last attempt without giving the chunk up
    // would leave it in `detect` with no attempts left, and the segmenter never plans past a
    // chunk in `detect`, so the whole source would stall.
    db.transaction([&] {
        db.execute("UPDATE chunks SET error = ?, attempts = attempts + 1 WHERE id = ?", message,
                   id);
        // A failing detector says nothing about the audio: it keeps its file and its unknown
        // speech, so that it is never retired as silent, and waits for the user's retry.
        if (giveUp)
            db.execute("UPDATE chunks SET stage = 'used', speech = NULL WHERE id = ? AND stage = "
                       "'detect'",
                       id);
    });
}

std::map<std::string, std::vector<Chunk>> Store::openChunks() {
    std::map<std::string, std::vector<Chunk>> bySource;
    for (const auto& row : db.query("SELECT * FROM chunks WHERE stage IN ('detect','ready') "
                                    "ORDER BY started_at, seq")) {
        Chunk chunk(row);
        auto& list = bySource[chunk.source];
        list.push_back(std::move(chunk));
    }
    return bySource;
}

std::optional<Date> Store::latestChunkEnd(const std::string& source) {
    const auto rows =
        db.query("SELECT MAX(started_at + duration) AS e FROM chunks WHERE source = ?", source);
    if (rows.empty())
        return std::nullopt;
    return rows.front().date("e");
}

std::vector<Chunk> Store::chunks(const std::vector<std::int64_t>& ids) {
    if (ids.empty())
        return {};
    Arguments args(ids.begin(), ids.end());
    return chunksOf(db.query("SELECT * FROM chunks WHERE id IN (" +
                                 Database::placeholders(ids.size()) + ") ORDER BY started_at, seq",
                             args));
}

void Store::markChunks(const std::vector<std::int64_t>& ids, Chunk::Stage stage, bool keepAudio) {
    const std::string raw(toRaw(stage));
    db.transaction([&] {
        for (const auto id : ids) {
            if (keepAudio)
                db.execute("UPDATE chunks SET stage = ? WHERE id = ?", raw, id);
            else
                db.execute("UPDATE chunks SET stage = ?, audio_path = NULL WHERE id = ?", raw, id);
        }
    });
}

std::vector<DateRange> Store::chunkConversationRanges(const std::string& source, Date from, Date to,
                                                      const std::string& titlePrefix) {
    const auto rows = db.query("SELECT started_at, duration FROM recordings\n"
                               "WHERE source = ? AND original_name LIKE ? ESCAPE '\\' AND "
                               "started_at < ? AND started_at + duration > ?",
                               source, literalPrefixPattern(titlePrefix), to, from);
    std::vector<DateRange> ranges;
    for (const auto& row : rows) {
        const auto start = row.double_("started_at");
        const auto length = row.double_("duration");
        if (!start || !length)
            continue;
        const double span = std::isnan(*length) || *length < 0 ? 0 : *length;
        ranges.push_back({Date(*start), Date(*start + span)});
    }
    return ranges;
}

std::int64_t Store::givenUpChunkCount() {
    const auto rows = db.query("SELECT COUNT(*) AS n FROM chunks WHERE " + std::string(givenUp));
    return rows.empty() ? 0 : rows.front().int_("n").value_or(0);
}

std::int64_t Store::retryGivenUpChunks() {
    return db.execute("UPDATE chunks SET stage = CASE WHEN speech IS NULL THEN 'detect' ELSE "
                      "'ready' END, error = NULL, attempts = 0 WHERE " +
                      std::string(givenUp));
}

std::int64_t Store::pendingChunkCount() {
    const auto rows =
        db.query("SELECT COUNT(*) AS n FROM chunks WHERE stage IN ('detect','ready')");
    return rows.empty() ? 0 : rows.front().int_("n").value_or(0);
}

}  // namespace quillmere
