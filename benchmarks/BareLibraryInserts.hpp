#pragma once

// The anchor of the store's write benchmarks: the rows a mirrored conversation becomes, inserted
// with bare prepared statements on a connection of their own, nothing checked or read back.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "QuillmereCore/Records/MirrorBatch.hpp"

namespace quillmere::benchmarks {

/// Every value the anchor writes for one conversation, worked out before the clock runs
/// (row ids of the full-text rows and their pair texts included).
struct BareConversation {
    MirrorConversation conversation;
    std::vector<std::string> linePairs;  // per line, in transcript order
    std::string titlePairs, summaryPairs;
};

BareConversation prepareBare(const MirrorConversation& conversation);

class BareLibraryInserts {
public:
    explicit BareLibraryInserts(const std::filesystem::path& file);
    ~BareLibraryInserts();
    BareLibraryInserts(const BareLibraryInserts&) = delete;
    BareLibraryInserts& operator=(const BareLibraryInserts&) = delete;

    void begin();
    void commit();
    void rollback();
    /// The recording, the conversation, its link, its lines (segments, full-text and pair rows),
    /// its transcripts and the full-text and pair rows of its title and summary.
    void insert(const BareConversation& c);
    /// Only the lines of one engine: segments, full-text and pair rows.
    void insertLines(std::int64_t conversationID, const MirrorTranscript& transcript,
                     const std::vector<std::string>& pairs, std::int64_t firstSlot);

    /// Removes what `insertLines` wrote: the pair rows by what they hold, the full-text rows
    /// by row id and the segments by engine.
    void removeLines(std::int64_t conversationID, const MirrorTranscript& transcript,
                     const std::vector<std::string>& pairs, std::int64_t firstSlot);
    /// Removes the engine's lines as they stand in the library, knowing nothing of them: their
    /// full-text rows and texts read from the index over the conversation's line slots, each
    /// row deleted by row id and its pair row by the pairs of the text read, then the segments
    /// by engine.
    void removeStoredLines(std::int64_t conversationID, const std::string& engine);
    /// What saving a transcript writes whether or not the engine's lines are there already:
    /// `removeStoredLines` of whatever lines the engine has, `insertLines` of the next ones,
    /// the engine's transcript row (inserted or updated) and the conversation's update time.
    void replaceLines(std::int64_t conversationID, const MirrorTranscript& next,
                      const std::vector<std::string>& nextPairs, std::int64_t firstSlot,
                      double now);

private:
    sqlite3_stmt* prepare(const char* sql);
    void run(sqlite3_stmt* statement);
    void indexRow(std::int64_t row, const std::string& text, const char* kind,
                  std::int64_t conversationID, const std::int64_t* segmentID, const char* engine,
                  const std::string& pairs);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* recording_ = nullptr;
    sqlite3_stmt* conversation_ = nullptr;
    sqlite3_stmt* link_ = nullptr;
    sqlite3_stmt* segment_ = nullptr;
    sqlite3_stmt* index_ = nullptr;
    sqlite3_stmt* pairs_ = nullptr;
    sqlite3_stmt* transcript_ = nullptr;
    sqlite3_stmt* deletePairs_ = nullptr;
    sqlite3_stmt* deleteIndex_ = nullptr;
    sqlite3_stmt* deleteSegments_ = nullptr;
    sqlite3_stmt* storedLines_ = nullptr;
    sqlite3_stmt* upsertTranscript_ = nullptr;
    sqlite3_stmt* touchConversation_ = nullptr;
    std::int64_t sequence_ = 0;
};

}  // namespace quillmere::benchmarks
