/*
 * Checks how database rows become records and how two of the value types pass through JSON. Rows
 * are read leniently: missing columns, nulls and unknown texts turn into fallbacks. JSON is read
 * strictly and throws on missing keys or wrong types. The tests build rows by hand and compare the
 * result with a record filled in by field, or look at single fields.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "QuillmereCore/Records/AudioLocation.hpp"
#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/Device.hpp"
#include "QuillmereCore/Records/Recording.hpp"
#include "QuillmereCore/Records/Segment.hpp"
#include "QuillmereCore/Records/Transcript.hpp"
#include "QuillmereCore/Text/Formatters.hpp"

using namespace quillmere;

namespace {

// Builders for row values. The stored type is part of a case, as some columns are given on purpose
// as another type than the field they fill.
SQLValue text(const char* t) { return SQLValue::text(t); }
SQLValue real(double d) { return SQLValue::double_(d); }
SQLValue integer(std::int64_t i) { return SQLValue::int_(i); }

}  // namespace

// A row without columns has to equal a default-constructed record, so the fallbacks in fromRow and
// the member defaults must change together.
TEST(RecordsTests, EmptyRowsReadAsFallbacks) {
    const Row empty;
    const Conversation c = Conversation::fromRow(empty);
    EXPECT_EQ(c, Conversation{});
    EXPECT_EQ(c.startedAt, Date::distantPast());
    EXPECT_EQ(c.stage, Stage::done);
    EXPECT_EQ(c.kind, ConversationKind::conversation);
    EXPECT_EQ(c.source, "");

    const Recording r = Recording::fromRow(empty);
    EXPECT_EQ(r, Recording{});
    // The same column name has different fallbacks: a recording starts at transcribe, a
    // conversation counts as done.
    EXPECT_EQ(r.stage, Stage::transcribe);
    EXPECT_EQ(r.sourceKind, SourceKind::file);
    EXPECT_EQ(r.retention, Retention::keep);
    EXPECT_EQ(r.createdAt, Date::distantPast());

    EXPECT_EQ(Transcript::fromRow(empty), Transcript{});
    EXPECT_EQ(Segment::fromRow(empty), Segment{});
    const Device d = Device::fromRow(empty);
    EXPECT_EQ(d, Device{});
    EXPECT_EQ(d.kind, "mac");
    EXPECT_EQ(d.status, Device::Status::declined);
}

TEST(RecordsTests, OddEnumerationTextsTakeEachRecordsFallback) {
    // One row serves both record types, which shows that an unknown stage text resolves per record
    // and not in the shared enumeration.
    const Row odd({{"stage", text("paused")},
                   {"kind", text("lecture")},
                   {"source_kind", text("cloud")},
                   {"retention", text("")}});
    EXPECT_EQ(Conversation::fromRow(odd).stage, Stage::done);
    EXPECT_EQ(Conversation::fromRow(odd).kind, ConversationKind::conversation);
    EXPECT_EQ(Recording::fromRow(odd).stage, Stage::transcribe);
    EXPECT_EQ(Recording::fromRow(odd).sourceKind, SourceKind::file);
    EXPECT_EQ(Recording::fromRow(odd).retention, Retention::keep);

    struct Case {
        SQLValue status;
        Device::Status expected;
    };
    // Anything but the exact text "approved" ends as declined, so a misspelt or missing status
    // never grants approval.
    const Case cases[] = {{text("approved"), Device::Status::approved},
                          {text("Approved"), Device::Status::declined},
                          {SQLValue::null(), Device::Status::declined},
                          {text("declined"), Device::Status::declined}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.debugText());
        EXPECT_EQ(Device::fromRow(Row({{"status", c.status}, {"kind", SQLValue::null()}})).status,
                  c.expected);
    }
    EXPECT_EQ(Device::fromRow(Row({{"kind", SQLValue::null()}})).kind, "mac");
}

TEST(RecordsTests, RecordingReadsEveryColumn) {
    // Not all values have the type of their field: duration is an integer and attempts the text
    // "2", and both are still read as numbers. Nulls leave their optionals absent, and a column
    // the record does not know is ignored.
    const Row row({{"id", integer(4)},
                   {"source", text("MacBook")},
                   {"source_kind", text("device")},
                   {"original_name", text("a.m4a")},
                   {"original_path", SQLValue::null()},
                   {"started_at", real(100.5)},
                   {"seq", integer(3)},
                   {"duration", integer(90)},
                   {"audio_path", text("2026/01/05/a.m4a")},
                   {"audio_format", text("m4a")},
                   {"sha256", text("abc")},
                   {"retention", text("expire")},
                   {"expires_at", real(200)},
                   {"audio_deleted_at", SQLValue::null()},
                   {"stage", text("summarize")},
                   {"error", text("")},
                   {"attempts", text("2")},
                   {"created_at", real(101)},
                   {"unknown_column", text("ignored")}});
    // originalPath and audioDeletedAt stay unset here, matching the nulls in the row.
    Recording expected;
    expected.id = 4;
    expected.source = "MacBook";
    expected.sourceKind = SourceKind::device;
    expected.originalName = "a.m4a";
    expected.startedAt = Date(100.5);
    expected.seq = 3;
    expected.duration = 90;
    expected.audioPath = "2026/01/05/a.m4a";
    expected.audioFormat = "m4a";
    expected.sha256 = "abc";
    expected.retention = Retention::expire;
    expected.expiresAt = Date(200);
    expected.stage = Stage::summarize;
    // An empty text is a value, not an absent error; leaving this line out would make the
    // comparison fail.
    expected.error = "";
    expected.attempts = 2;
    expected.createdAt = Date(101);
    const Recording r = Recording::fromRow(row);
    EXPECT_EQ(r, expected);
    EXPECT_TRUE(r.isFailed());  // an empty error text still counts
    EXPECT_FALSE(Recording{}.isFailed());
}

TEST(RecordsTests, ConversationDisplayTitleAndDuration) {
    Conversation c;
    c.startedAt = Date(1'800'000'000);
    c.endedAt = Date(1'800'000'090);
    // Compared with the formatter's own output, not a fixed text, because this test sets no time
    // zone.
    EXPECT_EQ(c.displayTitle(), Formatters::dateTime(c.startedAt));
    c.title = "";
    EXPECT_EQ(c.displayTitle(), Formatters::dateTime(c.startedAt));
    // Only a missing or empty title falls back to the date. Titles are not trimmed, so a single
    // space is shown as it is.
    c.title = " ";
    EXPECT_EQ(c.displayTitle(), " ");
    EXPECT_EQ(c.duration(), 90);
    // 1,000 s before the start: the length stops at 0 instead of going negative.
    c.endedAt = Date(1'799'999'000);
    EXPECT_EQ(c.duration(), 0);
    // A NaN end also gives 0, so it does not spread into sums of lengths.
    c.endedAt = Date(std::nan(""));
    EXPECT_EQ(c.duration(), 0);
}

TEST(RecordsTests, ConversationReadsJoinedColumns) {
    // The row has no summary column, while error is there as null; both read as absent. The
    // integer 1 becomes true for audioAvailable.
    const Row row({{"id", integer(9)},
                   {"started_at", real(10)},
                   {"ended_at", real(20)},
                   {"speech_seconds", real(7.5)},
                   {"title", text("t")},
                   {"kind", text("meeting")},
                   {"source", text("この Mac")},
                   {"audio_available", integer(1)},
                   {"stage", text("extra")},
                   {"error", SQLValue::null()},
                   {"updated_at", real(30)}});
    const Conversation c = Conversation::fromRow(row);
    EXPECT_EQ(c.id, 9);
    EXPECT_EQ(c.startedAt, Date(10));
    EXPECT_EQ(c.endedAt, Date(20));
    EXPECT_EQ(c.speechSeconds, 7.5);
    EXPECT_EQ(c.title, "t");
    EXPECT_EQ(c.summary, std::nullopt);
    EXPECT_EQ(c.kind, ConversationKind::meeting);
    EXPECT_EQ(c.source, "この Mac");
    EXPECT_TRUE(c.audioAvailable);
    EXPECT_EQ(c.stage, Stage::extra);
    EXPECT_EQ(c.error, std::nullopt);
}

TEST(RecordsTests, SegmentDraftJson) {
    const SegmentDraft plain{1.5, 2, "こんにちは"};
    const Json json = plain;
    // Three keys, since an absent speaker is left out and not written as null.
    EXPECT_EQ(json.size(), 3u);
    // Keys come out sorted, and 2 is written as 2.0 because the field is a double.
    EXPECT_EQ(json.dump(), R"({"end":2.0,"start":1.5,"text":"こんにちは"})");
    EXPECT_EQ(json.get<SegmentDraft>(), plain);

    const SegmentDraft named{0, 1, "a", "田中"};
    EXPECT_EQ(Json(named).get<SegmentDraft>(), named);
    EXPECT_EQ(Json(named)["speaker"], "田中");

    // Unlike a row, JSON gets no fallbacks: a missing text or a start given as a string throws.
    EXPECT_THROW(Json::parse(R"({"start":0,"end":1})").get<SegmentDraft>(), Json::exception);
    EXPECT_THROW(Json::parse(R"({"start":"0","end":1,"text":"a"})").get<SegmentDraft>(),
                 Json::exception);
}

TEST(RecordsTests, AudioLocationJson) {
    AudioLocation location;
    location.conversationID = 3;
    location.offset = 0;
    location.duration = 90.5;
    location.available = false;
    location.reason = "音声は削除されました";
    const Json json = location;
    // The path was not set, so it has no key, and the record still reads back equal.
    EXPECT_FALSE(json.contains("path"));
    EXPECT_EQ(json["reason"], "音声は削除されました");
    EXPECT_EQ(json.get<AudioLocation>(), location);
    location.path = "/r/audio/a.m4a";
    EXPECT_EQ(Json(location).get<AudioLocation>(), location);
    // An absent path is fine, as shown above; the throw comes from the other keys left out here,
    // such as available.
    EXPECT_THROW(
        Json::parse(R"({"conversationID":1,"offset":0,"duration":1})").get<AudioLocation>(),
        Json::exception);
}
