#pragma once

// The anchor of the store's write benchmarks: the rows a mirrored conversation becomes, inserted
// with bare prepared statements on a connection of their own, nothing checked or read back.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "QuillmereCore/MirrorBatch.hpp"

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

    /// Removes what `insertLines` wrote, by row id and by engine.
    void removeLines(std::int64_t conversationID, const MirrorTranscript& transcript,
                     const std::vector<std::string>& pairs, std::int64_t firstSlot);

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
    std::int64_t sequence_ = 0;
};

}  // namespace quillmere::benchmarks
