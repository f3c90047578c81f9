/*
 * Runs the store's speaker handling against a test library: voices found in a recording are saved
 * with their turns and prints, matched to known people, and their names written onto transcript
 * lines. The fixture holds one library and one default conversation, which the helpers for lines
 * and labels use. Lines and speakers may be saved in either order, since both saving a diarization
 * and saving a later transcript put names on lines. People are inserted with SQL, and many results
 * are read back as raw rows, so the tests see stored columns as well as what the store returns.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;

namespace {

using Print = std::vector<float>;

// Identity callback for saveTranscript, so the drafts' text goes through unchanged and no test
// depends on a text conversion.
std::string same(const std::string& text) { return text; }

// Takes the turns before the print, unlike the struct's own field order, so that a speaker without
// a voice print can be written with two arguments.
DiarizedSpeaker speaker(std::string label, std::vector<TimeRange> turns,
                        std::optional<Print> embedding = std::nullopt) {
    return DiarizedSpeaker{std::move(label), std::move(embedding), std::move(turns)};
}

class StoreSpeakersTests : public ::testing::Test {
protected:
    quillmere::testing::TestLibrary library;
    // Members are initialised in declaration order: library must stay first, because this
    // reference and the conversation below are both obtained from it.
    Store& store = library.store();
    std::int64_t conversation = addConversation();

    Database& db() { return library.db(); }
    std::int64_t addConversation() { return library.addRecording().conversationID; }
    // A wrong id gives no row, and at(0) then throws, which fails the test instead of reading an
    // absent row.
    Row conversationRow(std::int64_t id) {
        return db().query("SELECT * FROM conversations WHERE id = ?", {id}).at(0);
    }

    // A nullopt embedding is bound as NULL. Taking raw bytes lets tests store blobs that are not
    // valid prints, which the overload below cannot produce.
    std::int64_t addPerson(const std::string& name, const std::optional<Blob>& embedding) {
        db().execute("INSERT INTO people (name, embedding, consent_at, created_at, updated_at) "
                     "VALUES (?, ?, 0, 0, 0)",
                     {name, embedding});
        return db().lastInsertRowID();
    }
    // Encodes the floats in the stored print format. The explicit optional<Blob> selects the other
    // overload.
    std::int64_t addPerson(const std::string& name, const Print& print) {
        return addPerson(name, std::optional<Blob>(VoicePrint::encode(print)));
    }

    /// (speaker_label, speaker) of each line of the engine, in line order.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>
    lineSpeakers(const std::string& engine, std::int64_t id = 0) {
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> result;
        // An id of 0 stands for the fixture's conversation, since a default argument cannot name a
        // non-static member. The id in the ordering settles lines that start at the same time.
        for (const auto& row : db().query("SELECT speaker_label, speaker FROM segments WHERE "
                                          "conversation_id = ? AND engine = ? ORDER BY start, id",
                                          {id ? id : conversation, engine})) {
            result.emplace_back(row.string("speaker_label"), row.string("speaker"));
        }
        return result;
    }
    std::vector<std::string> labels() {
        std::vector<std::string> result;
        for (const auto& s : store.conversationSpeakers(conversation)) {
            result.push_back(s.label);
        }
        return result;
    }
    // Reads the conversation member at call time, so a test that reassigns the member also
    // redirects this helper.
    void saveLines(const std::string& engine, const std::vector<SegmentDraft>& drafts) {
        store.saveTranscript(conversation, engine, std::nullopt, "ja-JP", drafts, std::nullopt,
                             same);
    }
};

using Labelled = std::pair<std::optional<std::string>, std::optional<std::string>>;

}  // namespace

// An empty diarization is a result in its own right: it removes the stored speakers and stamps the
// conversation, but leaves the lines' labels and names alone.
TEST_F(StoreSpeakersTests, SavingNoSpeakersMarksTheConversationDoneAndKeepsLineNames) {
    saveLines("apple", {{0, 5, "こんにちは", "誰か"}});
    store.saveSpeakers(conversation, {speaker("S1", {{0, 5}})}, Date(100));
    // The draft's own name has given way to the numbered display name, because saving the speakers
    // also relabels existing lines.
    ASSERT_EQ(lineSpeakers("apple"), (std::vector<Labelled>{{"S1", "話者1"}}));

    EXPECT_FALSE(store.hasSpeakers(addConversation()));
    EXPECT_FALSE(store.hasSpeakers(987654));  // no such conversation
    store.saveSpeakers(conversation, {}, Date(5000));
    // No speaker rows remain, yet hasSpeakers is true below, so it must tell "diarized, nobody
    // found" from "not diarized yet" by something other than rows.
    EXPECT_TRUE(store.conversationSpeakers(conversation).empty());
    const auto row = conversationRow(conversation);
    EXPECT_EQ(row.double_("speakers_at"), 5000.0);
    EXPECT_EQ(row.double_("updated_at"), 5000.0);
    EXPECT_TRUE(store.hasSpeakers(conversation));
    // The line still says S1, although no stored speaker has that label now.
    EXPECT_EQ(lineSpeakers("apple"), (std::vector<Labelled>{{"S1", "話者1"}}));
}

// Order follows each speaker's earliest turn, wherever it stands in the given list: C starts at 3,
// S1, S10 and S2 all at 5, B at 12. S1's 5 comes from its second turn. The tie is broken by
// comparing labels as text, so S10 precedes S2. A has no turns and is dropped.
TEST_F(StoreSpeakersTests, SpeakersAreNumberedByFirstSpeechThenLabelAsText) {
    store.saveSpeakers(conversation,
                       {speaker("A", {}), speaker("B", {{20, 30}, {12, 14}}),
                        speaker("C", {{3, 4}}), speaker("S2", {{5, 6}}), speaker("S10", {{5, 7}}),
                        speaker("S1", {{8, 9}, {5, 5.5}})},
                       Date(1));
    EXPECT_EQ(labels(), (std::vector<std::string>{"C", "S1", "S10", "S2", "B"}));
    const auto speakers = store.conversationSpeakers(conversation);
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        // Ordinals start at 1 and have no gaps; the dropped speaker A uses up no number.
        EXPECT_EQ(speakers[i].ordinal, static_cast<std::int64_t>(i + 1));
    }
    // Turns are stored by start, samples from the longest turns.
    EXPECT_EQ(quillmere::testing::item(speakers, 4).turns,
              (std::vector<TimeRange>{{12, 14}, {20, 30}}));
    EXPECT_EQ(db().query("SELECT turns, samples FROM conversation_speakers WHERE label = 'B'")
                  .front()
                  .string("turns"),
              "[[12,14],[20,30]]");
    // A sample starts 0.3 s into its turn and lasts at most 6 s. The turn 20 to 30 gives 20.3 to
    // 26.3, while 12 to 14 ends first and gives 12.3 to 14.
    EXPECT_EQ(quillmere::testing::item(speakers, 4).samples,
              (std::vector<TimeRange>{{12.3, 14}, {20.3, 26.3}}));
    // Sum of both turns: 2 s from 12 to 14 and 10 s from 20 to 30.
    EXPECT_EQ(quillmere::testing::item(speakers, 4).speechSeconds, 12.0);
}

// Each speaker but S1 falls short on one condition. Prints are compared by direction: (2, 0)
// scales to (1, 0), whose product with Ann's (0.8, 0.6) is 0.8 and matches. (0, 3) scales to (0,
// 1), giving 0.6, which does not.
TEST_F(StoreSpeakersTests, VoicesAreIdentifiedOnlyWithAPrintAndEnoughSpeech) {
    const auto ann = addPerson("Ann", Print{0.8f, 0.6f});
    // Three bytes that do not decode to a print; the person has to be passed over without failing
    // the save.
    addPerson("Broken", std::optional<Blob>(Blob{1, 2, 3}));
    store.saveSpeakers(conversation,
                       {speaker("S1", {{0, 40}}, Print{2, 0}),      // cosine 0.8 with Ann
                        speaker("S2", {{40, 60}}, Print{2, 0}),     // 20 s: too little speech
                        speaker("S3", {{60, 100}}),                 // no print
                        speaker("S4", {{100, 140}}, Print{0, 3})},  // 0.6: no match
                       Date(1));
    const auto speakers = store.conversationSpeakers(conversation);
    ASSERT_EQ(speakers.size(), 4u);

    EXPECT_EQ(speakers[0].personID, ann);
    EXPECT_EQ(speakers[0].personName, "Ann");
    EXPECT_EQ(speakers[0].assignedBy, ConversationSpeaker::AssignedBy::auto_);
    // The float nearest to 0.8 widened to double, so the exact comparison needs these digits and
    // not 0.8.
    EXPECT_EQ(speakers[0].similarity, 0.800000011920929);
    EXPECT_EQ(speakers[0].embedding, (Print{1, 0}));  // stored normalised
    EXPECT_EQ(speakers[0].speechSeconds, 40.0);

    EXPECT_EQ(speakers[1].personID, std::nullopt);
    // The print is kept even when the speech is too short to identify anyone.
    EXPECT_EQ(speakers[1].embedding, (Print{1, 0}));
    EXPECT_EQ(speakers[1].assignedBy, std::nullopt);
    EXPECT_EQ(speakers[1].similarity, std::nullopt);

    // Read as a raw row, so that a real NULL can be told from a zero or an empty value.
    const auto bare = db().query("SELECT person_id, assigned_by, similarity, embedding, hidden "
                                 "FROM conversation_speakers WHERE label = 'S3'")
                          .front();
    for (const char* column : {"person_id", "assigned_by", "similarity", "embedding"}) {
        EXPECT_TRUE(bare[column].isNull()) << column;
    }
    EXPECT_EQ(bare.int_("hidden"), 0);
    EXPECT_EQ(quillmere::testing::item(speakers, 3).personID, std::nullopt);
    EXPECT_EQ(quillmere::testing::item(speakers, 3).embedding, (Print{0, 1}));
}

// Four people give no candidate: one with a NULL print, one with two stray bytes, one with an
// empty blob, and one holding text. The two that remain come in insertion order.
TEST_F(StoreSpeakersTests, CandidatesAreThePeopleWithADecodablePrintInTableOrder) {
    const auto first = addPerson("一", Print{1, 0});
    addPerson("無し", std::optional<Blob>());
    addPerson("壊れ", std::optional<Blob>(Blob{1, 2}));
    addPerson("空", std::optional<Blob>(Blob{}));
    const auto last = addPerson("二", Print{0, 1});
    // Text and not a blob. Its four bytes are the size of one float, yet the row still must not
    // become a candidate.
    db().execute("INSERT INTO people (name, embedding, created_at, updated_at) VALUES ('文字', "
                 "'abcd', 0, 0)");
    EXPECT_EQ(store.matchCandidates(),
              (std::vector<SpeakerMatcher::Candidate>{{first, {1, 0}}, {last, {0, 1}}}));
}

TEST_F(StoreSpeakersTests, LinesCarryTheirSpeakersDisplayNames) {
    const auto ann = addPerson("Ann", Print{1, 0});
    saveLines("apple", {{0, 4, "一"}, {4, 8, "二"}, {8, 12, "三"}, {12, 13, "四"}, {30, 31, "五"}});
    // X's second turn touches no line; it brings X to 34 s of speech, enough to be identified as
    // Ann.
    store.saveSpeakers(conversation,
                       {speaker("X", {{0, 4}, {60, 90}}, Print{1, 0.01f}), speaker("Y", {{5, 7}}),
                        speaker("Z", {{8, 12}, {20, 60}})},
                       Date(1));
    ASSERT_EQ(store.conversationSpeakers(conversation).at(0).personID, ann);
    EXPECT_EQ(lineSpeakers("apple"),
              (std::vector<Labelled>{
                  {"X", "Ann"}, {"Y", "話者2"}, {"Z", "話者3"}, {"Z", "話者3"}, {"Z", "話者3"}}));
}

// The failed save replaces an existing diarization, so the old speakers, the timestamp and the
// line names must all come back, not just the new rows vanish.
TEST_F(StoreSpeakersTests, ADuplicateLabelRollsTheWholeSaveBack) {
    saveLines("apple", {{0, 5, "一"}});
    store.saveSpeakers(conversation, {speaker("S1", {{0, 5}})}, Date(100));
    const auto before = store.conversationSpeakers(conversation);

    EXPECT_THROW(store.saveSpeakers(conversation,
                                    {speaker("S7", {{0, 5}}), speaker("S7", {{6, 9}})}, Date(200)),
                 DBError);
    EXPECT_EQ(store.conversationSpeakers(conversation), before);
    EXPECT_EQ(conversationRow(conversation).double_("speakers_at"), 100.0);
    EXPECT_EQ(lineSpeakers("apple"), (std::vector<Labelled>{{"S1", "話者1"}}));
    // A depth above zero would mean the failed save had left its transaction open, and later
    // writes would join it.
    EXPECT_EQ(db().transactionDepth(), 0);
}

TEST_F(StoreSpeakersTests, LabellingTouchesOnlyTheLinesAsked) {
    store.saveSpeakers(conversation, {speaker("S1", {{0, 5}})}, Date(1));
    EXPECT_NO_THROW(store.applySpeakers(conversation));  // speakers but no lines

    saveLines("apple", {{0, 5, "一"}});
    // Overwrites the label and name that saving the lines had just applied, so that the next calls
    // show whether they write to the line.
    db().execute("UPDATE segments SET speaker_label = 'mine', speaker = '手で付けた名前'");
    // No lines were saved under this name, so the call changes nothing. Without the argument, the
    // call below relabels the line and replaces even a name given by hand.
    store.applySpeakers(conversation, std::string("nobody"));
    EXPECT_EQ(lineSpeakers("apple"), (std::vector<Labelled>{{"mine", "手で付けた名前"}}));
    store.applySpeakers(conversation);
    EXPECT_EQ(lineSpeakers("apple"), (std::vector<Labelled>{{"S1", "話者1"}}));

    // Another conversation's lines, without stored speakers, keep their names.
    const auto other = addConversation();
    // With no diarization stored, the name that came with the draft stays and the label stays
    // NULL. Stored speakers that match no line clear the names instead, as the next test shows.
    store.saveTranscript(other, "apple", std::nullopt, std::nullopt, {{0, 5, "外", "名前"}},
                         std::nullopt, same);
    store.applySpeakers(other);
    EXPECT_EQ(lineSpeakers("apple", other), (std::vector<Labelled>{{std::nullopt, "名前"}}));
}

TEST_F(StoreSpeakersTests, ALineLeftWithoutASpeakerLosesItsOldName) {
    saveLines("apple", {{0, 5, "一"}, {6, 9, "二"}});
    db().execute("UPDATE segments SET speaker_label = 'old', speaker = '古い名前'");
    // The speaker's turns touch no line, so no line gets a label.
    store.saveSpeakers(conversation, {speaker("S1", {{100, 110}})}, Date(1));
    // There is also no earlier labelled line to take a name from, so both columns become NULL
    // instead of keeping the old values.
    EXPECT_EQ(lineSpeakers("apple"),
              (std::vector<Labelled>{{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}}));
}

// Update times follow ascending ids, not the order of the argument: given high then low, low gets
// 1000 and high gets 0.00001 s more. No two refreshed conversations share a time.
TEST_F(StoreSpeakersTests, RefreshingNamesGivesRisingDistinctUpdateTimes) {
    const auto ann = addPerson("Ann", Print{1, 0});
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(addConversation());
    }
    const auto low = ids[1], high = ids[5];
    store.saveTranscript(high, "apple", std::nullopt, std::nullopt, {{0, 40, "行"}}, std::nullopt,
                         same);
    // 40 s of speech and a print equal to Ann's, so the line is first labelled with her name.
    store.saveSpeakers(high, {speaker("S1", {{0, 40}}, Print{1, 0})}, Date(1));
    db().execute("UPDATE people SET name = 'Anne' WHERE id = ?", {ann});

    store.refreshSpeakerNames({high, low}, Date(1000));
    EXPECT_EQ(conversationRow(low).double_("updated_at"), 1000.0);
    EXPECT_EQ(conversationRow(high).double_("updated_at"), 1000.00001);
    EXPECT_EQ(lineSpeakers("apple", high), (std::vector<Labelled>{{"S1", "Anne"}}));

    // An empty list refreshes nothing; it must not be taken to mean every conversation.
    const auto untouched = conversationRow(ids[3]).double_("updated_at");
    store.refreshSpeakerNames({}, Date(2000));
    EXPECT_EQ(conversationRow(ids[3]).double_("updated_at"), untouched);
}

// A recording qualifies when it is done, has audio and its conversation has no diarization. The
// first two cases meet all three conditions, and each of the others breaks exactly one.
TEST_F(StoreSpeakersTests, RecordingsWithoutSpeakersAreCountedAndQueuedOnce) {
    struct Case {
        const char* stage;
        bool audio;
        bool speakers;
        bool counted;
    };
    const Case cases[] = {
        {"done", true, false, true},   {"done", true, false, true},
        {"done", false, false, false}, {"summarize", true, false, false},
        {"done", true, true, false},
    };
    std::vector<std::int64_t> recordings;
    for (const auto& c : cases) {
        const auto [recording, conv] = library.addRecording();
        // Each recording gets an old error, so the loop below can show that queueing clears it on
        // the chosen ones and leaves it on the rest.
        db().execute(
            "UPDATE recordings SET stage = ?, error = 'old failure', audio_path = ? "
            "WHERE id = ?",
            {c.stage, c.audio ? std::optional<std::string>("a.m4a") : std::nullopt, recording});
        if (c.speakers) {
            // An empty result is enough to count as diarized, so a silent recording is not queued
            // again and again.
            store.saveSpeakers(conv, {}, Date(1));
        }
        recordings.push_back(recording);
    }
    EXPECT_EQ(store.countWithoutSpeakers(), 2);
    EXPECT_EQ(store.queueSpeakers(), 2);
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        SCOPED_TRACE(i);
        const auto row =
            db().query("SELECT stage, error FROM recordings WHERE id = ?", {recordings[i]}).at(0);
        EXPECT_EQ(row.string("stage"), cases[i].counted ? "extra" : cases[i].stage);
        EXPECT_EQ(row["error"].isNull(), cases[i].counted);
    }
    // Queued recordings have left the done stage, so a second call finds nothing and cannot queue
    // them twice.
    EXPECT_EQ(store.countWithoutSpeakers(), 0);
    EXPECT_EQ(store.queueSpeakers(), 0);
}

TEST_F(StoreSpeakersTests, EveryEnginesLinesCarryTheNamesOfOneDiarization) {
    // A recording transcribed by two engines, then diarized, then transcribed by a third.
    const auto [recording, conv] = library.addRecording();
    // Points the fixture at this conversation, so saveLines and lineSpeakers work on it.
    conversation = conv;
    const auto ann = addPerson("Ann", Print{0.6f, 0.8f});
    addPerson("Bob", Print{1, 0, 0});  // another length: never a match
    saveLines("apple", {{0, 9, "おはようございます"},
                        {10, 19, "今日の議題です"},
                        {20, 38, "予算について"},
                        {40, 50, "了解しました"}});
    saveLines("whisper-small", {{1, 18, "おはようございます今日の議題です"},
                                {21, 37, "予算について"},
                                {41, 49, "了解です"}});

    // SPEAKER_00 speaks for 39.5 s, and its print (3, 4) scales to Ann's (0.6, 0.8), so it is
    // identified. SPEAKER_02 has the same print but no turns and is not stored. SPEAKER_00 is
    // listed second but speaks first, at 0 against 19.5, so it becomes number 1.
    store.saveSpeakers(conversation,
                       {speaker("SPEAKER_01", {{19.5, 38.5}, {45, 50}}),
                        speaker("SPEAKER_00", {{0, 19.5}, {100, 120}}, Print{3, 4}),
                        speaker("SPEAKER_02", {}, Print{3, 4})},
                       Date(10));
    const auto speakers = store.conversationSpeakers(conversation);
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(speakers[0].label, "SPEAKER_00");
    EXPECT_EQ(speakers[0].personID, ann);
    EXPECT_EQ(speakers[0].displayName(), "Ann");
    EXPECT_EQ(speakers[1].label, "SPEAKER_01");
    EXPECT_EQ(speakers[1].displayName(), "話者2");
    EXPECT_TRUE(store.hasSpeakers(conversation));

    // Saved after the diarization, with no further call to save or apply speakers: saveTranscript
    // itself has to label the new lines.
    saveLines("whisper-large", {{0, 10, "おはようございます"},
                                {11, 19, "今日の議題です"},
                                {22, 36, "予算の件"},
                                {39, 44, "間"},
                                {46, 50, "了解"}});

    // Sorted by name; whisper-large was saved last but comes second.
    EXPECT_EQ(store.engines(conversation),
              (std::vector<std::string>{"apple", "whisper-large", "whisper-small"}));
    // Reads through store.segments, so the names are checked as callers of the store get them.
    auto names = [&](const std::string& engine) {
        std::vector<std::optional<std::string>> result;
        for (const auto& segment : store.segments(conversation, engine)) {
            result.push_back(segment.speaker);
        }
        return result;
    };
    using Names = std::vector<std::optional<std::string>>;
    // The last line, 40 to 50, starts in the gap after 38.5 but overlaps the turn 45 to 50, which
    // decides its name.
    EXPECT_EQ(names("apple"), (Names{"Ann", "Ann", "話者2", "話者2"}));
    EXPECT_EQ(names("whisper-small"), (Names{"Ann", "話者2", "話者2"}));
    // 39…44 touches nobody's turn and takes the name of the line before it.
    EXPECT_EQ(names("whisper-large"), (Names{"Ann", "Ann", "話者2", "話者2", "話者2"}));
    EXPECT_EQ(lineSpeakers("whisper-large").at(0).first, "SPEAKER_00");
    EXPECT_EQ(store.countWithoutSpeakers(), 0);
    (void)recording;
}
