#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere::testing {

/// Rows of conversations, recordings, voices and lines written straight into a library, so that
/// a test can set up exactly the speaker state it needs.
class VoiceRows {
public:
    explicit VoiceRows(Database& db) : db_(db) {}

    /// A conversation started at `startedAt`, one hour long.
    std::int64_t conversation(Date startedAt, const std::optional<std::string>& title = "会話") {
        db_.execute("INSERT INTO conversations (started_at, ended_at, title, created_at, "
                    "updated_at) VALUES (?,?,?,?,?)",
                    startedAt, startedAt.adding(3600), title, startedAt, startedAt);
        return db_.lastInsertRowID();
    }

    /// A recording linked to the conversation at `offset`, with or without its audio file.
    void recording(std::int64_t conversationID, bool withAudio, double offset = 0) {
        ++recordings_;
        db_.execute("INSERT INTO recordings (source, source_kind, original_name, started_at, "
                    "seq, audio_path, sha256, created_at) VALUES ('この Mac', 'file', 'a.m4a', "
                    "0, ?, ?, ?, 0)",
                    recordings_,
                    withAudio ? std::optional<std::string>("2026/01/01/a.m4a") : std::nullopt,
                    "sha" + std::to_string(recordings_));
        db_.execute("INSERT INTO conversation_recordings (conversation_id, recording_id, offset) "
                    "VALUES (?,?,?)",
                    conversationID, db_.lastInsertRowID(), offset);
    }

    struct Voice {
        std::int64_t conversationID = 0;
        std::optional<std::vector<float>> print;
        double seconds = 40;
        std::optional<std::int64_t> personID;
        std::optional<std::string> assignedBy;
        std::optional<double> similarity;
        bool hidden = false;
        /// Where the voice talks, so that lines in that stretch take its name.
        double turnStart = 0, turnEnd = 10;
        std::vector<std::string> sampleRanges = {"[1.3,7.3]"};
    };

    /// One voice of a conversation, labelled and numbered in the order of insertion.
    std::int64_t voice(const Voice& v) {
        const std::int64_t ordinal =
            db_.query("SELECT COUNT(*) AS n FROM conversation_speakers WHERE conversation_id = ?",
                      v.conversationID)
                .front()
                .int_("n")
                .value_or(0) +
            1;
        std::string samples = "[";
        for (std::size_t i = 0; i < v.sampleRanges.size(); ++i)
            samples += (i ? "," : "") + v.sampleRanges[i];
        samples += "]";
        const std::string turns =
            "[[" + std::to_string(v.turnStart) + "," + std::to_string(v.turnEnd) + "]]";
        db_.execute("INSERT INTO conversation_speakers (conversation_id, label, ordinal, "
                    "person_id, assigned_by, similarity, embedding, speech_seconds, turns, "
                    "samples, hidden) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    v.conversationID, "S" + std::to_string(ordinal), ordinal, v.personID,
                    v.assignedBy, v.similarity,
                    v.print ? std::optional<Blob>(VoicePrint::encode(*v.print)) : std::nullopt,
                    v.seconds, turns, samples, v.hidden);
        return db_.lastInsertRowID();
    }

    /// A transcript line of the engine "apple" from `start` to `end`, shown with `speaker`.
    std::int64_t line(std::int64_t conversationID, double start, double end,
                      const std::optional<std::string>& speaker = std::nullopt) {
        db_.execute("INSERT INTO segments (conversation_id, engine, start, end, speaker, raw_text, "
                    "text) VALUES (?, 'apple', ?, ?, ?, 'はい', 'はい')",
                    conversationID, start, end, speaker);
        return db_.lastInsertRowID();
    }

    /// The speaker name shown on a line.
    std::optional<std::string> speakerOf(std::int64_t lineID) {
        return db_.query("SELECT speaker FROM segments WHERE id = ?", lineID)
            .front()
            .string("speaker");
    }

    /// One column of one voice.
    SQLValue voiceColumn(std::int64_t voiceID, const std::string& column) {
        return db_
            .query("SELECT " + column + " AS v FROM conversation_speakers WHERE id = ?", voiceID)
            .front()["v"];
    }

    Date updatedAt(std::int64_t conversationID) {
        return *db_.query("SELECT updated_at FROM conversations WHERE id = ?", conversationID)
                    .front()
                    .date("updated_at");
    }

private:
    Database& db_;
    std::int64_t recordings_ = 0;
};

}  // namespace quillmere::testing
