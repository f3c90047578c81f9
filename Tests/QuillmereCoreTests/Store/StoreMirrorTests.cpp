/*
 * Exercises the one-way copying of conversations from a library store to a recorder store. The
 * library cuts its changes into batches that follow a cursor of change time and id; the recorder
 * decides from library, generation, serial and reset flag whether to apply a batch, wait or treat
 * it as stale. Link joins the two sides: it asks for batches until none is left, passes each
 * through JSON, applies it, and carries cursor and serial on to the next call. Tests either drive
 * that loop or build batches by hand to reach one decision. Tests that need time to move replace
 * the library's clock.
 */
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

constexpr double day = 86400;
constexpr std::int64_t fourMiB = 4'194'304;
// Times are given as offsets in seconds from this instant, so expected cursors can be written down
// exactly.
const Date t0 = TestLibrary::fixedNow;

// Handed to saveTranscript as its text function, so that lines are stored as they were seeded.
std::string same(const std::string& s) { return s; }

/// A library conversation with one engine's lines, last changed at `updatedAt`.
struct Seed {
    int lines = 2;
    std::string text = "行";
    std::optional<Date> startedAt = std::nullopt;
    std::optional<Date> updatedAt = std::nullopt;
    std::string engine = "apple";
};

// Returns the conversation's id. Each line ends in that id and its own index, such as "行 7-1" for
// the second line of conversation 7, so a lost or misplaced line shows up in a comparison.
std::int64_t seed(TestLibrary& library, const Seed& s = {}) {
    auto r = library.newRecording();
    if (s.startedAt)
        r.startedAt = *s.startedAt;
    const auto ids = library.store().insertRecording(r);
    std::vector<SegmentDraft> drafts;
    for (int i = 0; i < s.lines; ++i)
        drafts.emplace_back(
            i, i + 1, s.text + " " + std::to_string(ids.conversationID) + "-" + std::to_string(i));
    library.store().saveTranscript(ids.conversationID, s.engine, "m1", "ja-JP", drafts,
                                   std::nullopt, &same);
    // Written last and straight into the column, so the chosen change time stands whatever saving
    // the transcript put there.
    if (s.updatedAt)
        library.db().execute("UPDATE conversations SET updated_at = ? WHERE id = ?", *s.updatedAt,
                             ids.conversationID);
    return ids.conversationID;
}

/// The conversations a store holds (with lines; `liveOnly` leaves out the trash), each as its
/// title, change time and lines.
std::map<std::int64_t, std::string> contents(Store& store, bool liveOnly) {
    std::map<std::int64_t, std::string> out;
    const std::string where = liveOnly ? " WHERE trashed_at IS NULL" : "";
    for (const auto& row : store.db.query("SELECT id, title, updated_at FROM conversations" +
                                          where + " ORDER BY id")) {
        const auto id = *row.int_("id");
        std::string lines;
        for (const auto& line :
             store.db.query("SELECT engine, text, speaker FROM segments WHERE conversation_id = ? "
                            "ORDER BY engine, start, id",
                            id))
            lines += *line.string("engine") + ":" + *line.string("text") + "/" +
                     line.string("speaker").value_or("-") + "|";
        // The library does not send conversations without lines, so leaving them out here lets a
        // library and its copy be compared directly. An entry reads like "title@time#apple:行
        // 7-0/-|", with "-" for a missing speaker.
        if (lines.empty())
            continue;
        out[id] = row.string("title").value_or("") + "@" + *row.string("updated_at") + "#" + lines;
    }
    return out;
}

// Reads the whole table, so comparing two snapshots also catches a key that was added or removed.
std::map<std::string, std::string> settings(Store& store) {
    std::map<std::string, std::string> out;
    for (const auto& row : store.db.query("SELECT key, value FROM settings"))
        out[*row.string("key")] = *row.string("value");
    return out;
}

// The table name is joined into the SQL because a placeholder cannot stand for a name; it has to
// be a literal from the test.
std::int64_t count(Store& store, const std::string& table) {
    return *store.db.query("SELECT COUNT(*) AS n FROM " + table).at(0).int_("n");
}

/// The library's side of one device as the receiver runs it: batches from the stored cursor on,
/// each written as JSON and read back on the recorder before it is applied, in order.
struct Link {
    Store& library;
    Store& recorder;
    std::string libraryID = "lib-A";
    std::int64_t generation = 1;
    std::int64_t seq = 0;
    // The change time and id up to which changes have been sent. While it is empty, the next batch
    // starts from the beginning and carries no deletions.
    std::optional<MirrorCursor> cursor = std::nullopt;
    SearchFilter filter = {};
    std::int64_t scopeDays = 0;
    std::optional<std::int64_t> aiDays = std::nullopt;
    std::int64_t maxConversations = 200;
    std::int64_t maxBytes = fourMiB;
    Date now = t0;
    std::vector<MirrorBatch> sent = {};

    /// Starts a new generation: the next batch resets the copy.
    void restart() {
        ++generation;
        seq = 0;
        cursor.reset();
    }

    // Returns one result per batch. The reset flag goes on the first round alone, since a reset
    // further on would empty the copy of what the earlier rounds brought. Cursor and serial stay
    // in the struct, so another call continues where this one ended.
    std::vector<MirrorApplyResult> sync(bool reset = false) {
        std::vector<MirrorApplyResult> results;
        // The bound ends a run whose cursor has stopped advancing, which would otherwise loop
        // forever.
        for (int round = 0; round < 100; ++round) {
            auto made = library.mirrorBatch(libraryID, generation, seq, reset && round == 0, cursor,
                                            filter, scopeDays, aiDays, maxConversations, maxBytes);
            if (!made)
                break;
            const auto bytes = made->batch.jsonData();
            // The recorder gets the parsed batch and not the original, so a field lost in JSON is
            // lost in the copy too and the comparisons notice it.
            const auto received = MirrorBatch::fromJSON(bytes);
            sent.push_back(received);
            results.push_back(recorder.applyMirror(received, now));
            // The cursor moves on whatever the recorder answered, so a test has to look at the
            // results to notice a refused batch.
            cursor = made->cursor;
            ++seq;
        }
        return results;
    }
};

class StoreMirrorTests : public ::testing::Test {
protected:
    // The roots own the stores. They must be declared before the references and the link that are
    // bound to them.
    TestLibrary libraryRoot;
    TestLibrary recorderRoot;
    Store& library = libraryRoot.store();
    Store& recorder = recorderRoot.store();
    Link link{library, recorder};

    std::vector<std::int64_t> ids(const MirrorBatch& batch) {
        std::vector<std::int64_t> out;
        for (const auto& c : batch.conversations)
            out.push_back(c.id);
        return out;
    }
};

// Builds a conversation as a batch carries it, without a library behind it. Start and end are 600
// seconds apart, and the single line ends in the id, such as "行 1".
MirrorConversation mirrored(std::int64_t id, Date updatedAt, const std::string& line = "行") {
    MirrorConversation c;
    c.id = id;
    c.startedAt = t0.adding(-3600);
    c.endedAt = t0.adding(-3000);
    c.source = "会議室";
    c.updatedAt = updatedAt;
    c.title = "会話 " + std::to_string(id);
    c.transcripts = {{"apple", "m", "ja-JP", {{0, 1, "話者 1", line + " " + std::to_string(id)}}}};
    return c;
}

// The scope is 0 days with no AI days, so applying such a batch removes nothing for its age.
MirrorBatch batchOf(std::string library, std::int64_t generation, std::int64_t seq, bool reset,
                    std::vector<MirrorConversation> conversations,
                    std::vector<MirrorDeletion> deleted = {}) {
    return MirrorBatch(std::move(library), generation, seq, reset, 0, std::nullopt,
                       std::move(conversations), std::move(deleted), t0);
}

}  // namespace

// The library's side.

TEST_F(StoreMirrorTests, ResetWithNothingToSendIsAnEmptyBatchAndNoResetIsNothing) {
    // The library is empty, yet a reset still needs a batch: the reset itself is what the recorder
    // has to learn.
    auto made =
        library.mirrorBatch("L", 0, 0, true, std::nullopt, {}, 0, std::nullopt, 200, fourMiB);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->batch.reset);
    EXPECT_TRUE(made->batch.conversations.empty());
    EXPECT_TRUE(made->batch.deleted.empty());
    EXPECT_FALSE(made->cursor);

    const MirrorCursor since{t0, 5};
    // With nothing new to send, the cursor that was passed in comes back unchanged rather than
    // being cleared.
    made = library.mirrorBatch("L", 0, 0, true, since, {}, 0, std::nullopt, 200, fourMiB);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->cursor, since);
    // Without a reset and without changes there is no batch at all, which is what ends the loop in
    // Link's sync.
    EXPECT_FALSE(library.mirrorBatch("L", 0, 1, false, since, {}, 0, std::nullopt, 200, fourMiB));
}

TEST_F(StoreMirrorTests, ConversationsWithoutTranscriptOrInTheTrashAreNeverSent) {
    const auto kept = seed(libraryRoot);
    libraryRoot.addRecording();  // no transcript
    const auto trashed = seed(libraryRoot);
    library.trash(trashed, t0.adding(10));
    auto made =
        library.mirrorBatch("L", 0, 0, true, std::nullopt, {}, 0, std::nullopt, 200, fourMiB);
    ASSERT_TRUE(made);
    EXPECT_EQ(ids(made->batch), std::vector<std::int64_t>{kept});
    // Without a cursor the copy starts afresh: no deletions at all.
    EXPECT_TRUE(made->batch.deleted.empty());

    // With a cursor from before the trashing, the trashed conversation is reported as a deletion
    // dated by its trash time. The one without a transcript does not appear there either.
    made = library.mirrorBatch("L", 0, 1, false, MirrorCursor{t0.adding(-1), 0}, {}, 0,
                               std::nullopt, 200, fourMiB);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->batch.deleted.size(), 1u);
    EXPECT_EQ(made->batch.deleted[0], (MirrorDeletion{trashed, t0.adding(10)}));
}

// The limit is 2. Times 1, 2, 2 give three conversations, because the third shares the change time
// of the second; times 1, 2, 3 give two. Either way the cursor is that of the last conversation
// sent: time 2 with the third id in the first case and with the second id in the other.
TEST_F(StoreMirrorTests, TiesAtTheLimitAreTakenAndTheCursorMovesByTimeThenId) {
    struct Case {
        const char* name;
        double times[3];
        std::size_t expected;
    };
    const Case cases[] = {{"t1 < t2 = t3", {1, 2, 2}, 3}, {"t1 < t2 < t3", {1, 2, 3}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLibrary fresh;
        std::vector<std::int64_t> made;
        for (double t : c.times)
            made.push_back(seed(fresh, {.updatedAt = t0.adding(t)}));
        auto result = fresh.store().mirrorBatch("L", 0, 0, true, std::nullopt, {}, 0, std::nullopt,
                                                2, fourMiB);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->batch.conversations.size(), c.expected);
        EXPECT_EQ(result->cursor, (MirrorCursor{t0.adding(2), made[c.expected - 1]}));
    }
}

TEST_F(StoreMirrorTests, TieGroupLargerThanABatchIsSentWholeAcrossBatches) {
    // 450 conversations changed in one instant (a rename of a person touches them all).
    std::set<std::int64_t> all;
    for (int i = 0; i < 450; ++i)
        all.insert(seed(libraryRoot, {.lines = 1, .updatedAt = t0}));
    link.sync(true);
    std::multiset<std::int64_t> sent;
    std::vector<std::size_t> sizes;
    for (const auto& batch : link.sent) {
        sizes.push_back(batch.conversations.size());
        for (const auto& c : batch.conversations)
            sent.insert(c.id);
    }
    // A batch goes one conversation over the limit of 200 inside the tie and then ends, so 450
    // become 201, 201 and 48. The id in the cursor lets the next batch continue within the same
    // instant; with the time alone, the rest of the tie would be either skipped or sent again.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{201, 201, 48}));
    EXPECT_EQ(std::set<std::int64_t>(sent.begin(), sent.end()), all);
    EXPECT_EQ(sent.size(), all.size());  // none twice
    EXPECT_EQ(recorder.mirrorState().conversations, 450);
    EXPECT_EQ(link.cursor, (MirrorCursor{t0, *all.rbegin()}));
    EXPECT_TRUE(link.sync().empty());
}

// The big conversation holds 50 × 2,000 = 100,000 bytes of text against a limit of 10,000. A batch
// takes its first conversation whatever the size; otherwise the cursor could not get past it.
TEST_F(StoreMirrorTests, ALargeConversationGoesAloneAndTheNextBatchStartsAfterIt) {
    const auto big =
        seed(libraryRoot, {.lines = 50, .text = std::string(2000, 'x'), .updatedAt = t0.adding(1)});
    const auto next = seed(libraryRoot, {.updatedAt = t0.adding(2)});
    link.maxBytes = 10'000;
    link.sync(true);
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(ids(link.sent[0]), std::vector<std::int64_t>{big});
    EXPECT_EQ(ids(link.sent[1]), std::vector<std::int64_t>{next});
}

TEST_F(StoreMirrorTests, ACutBatchLeavesLaterDeletionsForLaterBatches) {
    const auto a = seed(libraryRoot, {.updatedAt = t0.adding(1)});
    const auto b = seed(libraryRoot, {.updatedAt = t0.adding(2)});
    const auto c = seed(libraryRoot, {.updatedAt = t0.adding(5)});
    const auto gone = seed(libraryRoot, {.updatedAt = t0.adding(0.5)});
    const MirrorCursor since{t0, 0};
    library.trash(gone, t0.adding(3));

    // The limit of 2 ends the batch at b, changed at +2, while c at +5 is still to come. The
    // deletion at +3 lies beyond that cursor and is held back; the next batch reaches +5 and
    // brings it. One cursor can cover changes and deletions because both follow the same order of
    // time.
    auto cut = library.mirrorBatch("L", 0, 0, false, since, {}, 0, std::nullopt, 2, fourMiB);
    ASSERT_TRUE(cut);
    EXPECT_EQ(ids(cut->batch), (std::vector<std::int64_t>{a, b}));
    EXPECT_TRUE(cut->batch.deleted.empty());
    EXPECT_EQ(cut->cursor, (MirrorCursor{t0.adding(2), b}));

    auto rest = library.mirrorBatch("L", 0, 1, false, cut->cursor, {}, 0, std::nullopt, 2, fourMiB);
    ASSERT_TRUE(rest);
    EXPECT_EQ(ids(rest->batch), std::vector<std::int64_t>{c});
    ASSERT_EQ(rest->batch.deleted.size(), 1u);
    EXPECT_EQ(rest->batch.deleted[0].id, gone);
    EXPECT_EQ(rest->cursor, (MirrorCursor{t0.adding(5), c}));

    // Not cut, with a deletion later than every change: the cursor is the deletion's time.
    library.trash(c, t0.adding(9));
    auto last =
        library.mirrorBatch("L", 0, 2, false, rest->cursor, {}, 0, std::nullopt, 2, fourMiB);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->batch.conversations.empty());
    // Id 0 sorts before the conversations changed in that same instant, so such a change would
    // still be sent later.
    EXPECT_EQ(last->cursor, (MirrorCursor{t0.adding(9), 0}));
}

TEST_F(StoreMirrorTests, RestoredConversationIsSentAgainAndNoLongerDeleted) {
    Date now = t0;
    // The lambda reads `now` by reference, so each later assignment moves the library's time. The
    // trash call below is given its own time, while the restore takes its time from this clock.
    library.clock = [&] { return now; };
    const auto id = seed(libraryRoot);
    link.sync(true);
    library.trash(id, t0.adding(10));
    link.sync();
    EXPECT_EQ(recorder.mirrorState().conversations, 0);
    now = t0.adding(20);
    library.restore(id);
    const auto before = link.sent.size();
    // The restore at +20 lies past the cursor left by the deletion at +10, so the conversation
    // counts as changed again.
    link.sync();
    ASSERT_EQ(link.sent.size(), before + 1);
    EXPECT_EQ(ids(link.sent.back()), std::vector<std::int64_t>{id});
    EXPECT_TRUE(link.sent.back().deleted.empty());
    EXPECT_EQ(recorder.mirrorState().conversations, 1);
}

TEST_F(StoreMirrorTests, MirrorConversationCopiesTranscriptsAndMinutesByEngine) {
    const auto id = seed(libraryRoot, {.lines = 3});
    library.saveTranscript(id, "whisper", std::nullopt, std::nullopt, {{0.5, 1, "w"}}, std::nullopt,
                           &same);
    auto conversation = *library.conversation(id);
    // The copy carries the change time given as the argument, not the one stored with the
    // conversation.
    auto mc = library.mirrorConversation(conversation, t0.adding(7));
    EXPECT_EQ(mc.updatedAt, t0.adding(7));
    EXPECT_EQ(mc.source, "テスト");
    ASSERT_EQ(mc.transcripts.size(), 2u);
    EXPECT_EQ(mc.transcripts[0].engine, "apple");
    EXPECT_EQ(mc.transcripts[0].model, "m1");
    EXPECT_EQ(mc.transcripts[0].segments.size(), 3u);
    EXPECT_EQ(mc.transcripts[1].engine, "whisper");
    // While no engine has minutes the field is absent, not an empty map.
    EXPECT_FALSE(mc.minutesByEngine);

    library.updateMinutes(id, "whisper", "# W");
    mc = library.mirrorConversation(*library.conversation(id), t0);
    ASSERT_TRUE(mc.minutesByEngine);
    EXPECT_EQ(*mc.minutesByEngine, (Store::MinutesByEngine{{"whisper", "# W"}}));
    EXPECT_TRUE(mc.minutes);
}

TEST_F(StoreMirrorTests, DeviceBookkeepingKeepsTheCursorAndSetMirrorClearsTheScope) {
    library.saveDevice("dev", "録音機", "mac", "key", Device::Status::approved);
    EXPECT_FALSE(Store::mirrorCursor(*library.device("dev")));
    library.setMirror("dev", true);
    // The half second in the cursor checks that fractions survive storage. Rounding them would
    // shift the point from which the next batch starts.
    library.noteMirrorSent("dev", 3, 4, MirrorCursor{t0.adding(1.5), 17}, "scope-1");
    auto d = *library.device("dev");
    EXPECT_TRUE(d.mirror);
    EXPECT_EQ(d.mirrorGeneration, 3);
    EXPECT_EQ(d.mirrorSeq, 4);
    EXPECT_EQ(Store::mirrorCursor(d), (MirrorCursor{t0.adding(1.5), 17}));
    EXPECT_EQ(d.mirrorScope, "scope-1");
    EXPECT_EQ(d.mirrorSentAt, t0);

    library.setMirror("dev", true);  // already on: the next send starts a new generation
    d = *library.device("dev");
    EXPECT_TRUE(d.mirror);
    // The scope is cleared but the generation stays at 3, so the number to count on from is not
    // lost.
    EXPECT_FALSE(d.mirrorScope);
    EXPECT_EQ(d.mirrorGeneration, 3);
    library.noteMirrorSent("dev", 4, 0, std::nullopt, "scope-2");
    EXPECT_FALSE(Store::mirrorCursor(*library.device("dev")));
    // An unknown device is passed over without an error by both calls.
    EXPECT_NO_THROW(library.noteMirrorSent("nobody", 1, 1, std::nullopt, "s"));
    EXPECT_NO_THROW(library.setMirror("nobody", false));
}

// The recorder's side.

TEST_F(StoreMirrorTests, FreshCopyHoldsNothingAndWaitsForItsResetBatch) {
    EXPECT_EQ(recorder.mirrorState(), Store::MirrorState{});
    EXPECT_FALSE(recorder.isMirror());
    // A copy bound to no library cannot take a batch without a reset: conversations sent earlier
    // could be missing and nothing would show it. The same conversation is accepted once it
    // arrives with a reset.
    EXPECT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 1, false, {mirrored(1, t0)}), t0),
              MirrorApplyResult::waiting());
    EXPECT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 0, true, {mirrored(1, t0)}), t0),
              MirrorApplyResult::applied(1, 0));
    const auto state = recorder.mirrorState();
    EXPECT_EQ(state.library, "lib-A");
    EXPECT_EQ(state.generation, 1);
    EXPECT_EQ(state.receivedAt, t0);
    EXPECT_EQ(state.conversations, 1);
    EXPECT_EQ(state.seq, 0);
    EXPECT_TRUE(recorder.isMirror());
}

// Generations are compared within one library alone: with a reset, generation 1 of lib-B replaces
// generation 5 of lib-A. Without a reset, another library or a newer generation has to wait. An
// older generation of the same library is stale even with a reset.
TEST_F(StoreMirrorTests, DecisionTableOfTheConsumer) {
    using Kind = MirrorApplyResult::Kind;
    struct Case {
        const char* name;
        bool bound;  // the copy holds lib-A generation 5
        const char* library;
        std::int64_t generation;
        bool reset;
        Kind expected;
    };
    const Case cases[] = {
        {"same, older, reset", true, "lib-A", 4, true, Kind::stale},
        {"same, older", true, "lib-A", 4, false, Kind::stale},
        {"same, equal, reset", true, "lib-A", 5, true, Kind::applied},
        {"same, equal", true, "lib-A", 5, false, Kind::applied},
        {"same, newer, reset", true, "lib-A", 6, true, Kind::applied},
        {"same, newer", true, "lib-A", 6, false, Kind::waiting},
        {"other, older, reset", true, "lib-B", 1, true, Kind::applied},
        {"other, newer", true, "lib-B", 9, false, Kind::waiting},
        {"none, reset", false, "lib-A", 5, true, Kind::applied},
        {"none", false, "lib-A", 5, false, Kind::waiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store, because a copy bound by one case would change the outcome
        // of the next.
        TestLibrary copy;
        Store& store = copy.store();
        if (c.bound) {
            ASSERT_EQ(store.applyMirror(batchOf("lib-A", 5, 0, true, {mirrored(1, t0)}), t0).kind,
                      Kind::applied);
        }
        const auto before = store.mirrorState();
        const auto beforeSettings = settings(store);
        const auto result = store.applyMirror(
            batchOf(c.library, c.generation, 0, c.reset, {mirrored(2, t0)}), t0.adding(60));
        EXPECT_EQ(result.kind, c.expected);
        const auto held = contents(store, false);
        if (c.expected == Kind::applied) {
            EXPECT_TRUE(held.contains(2));
            // Conversation 1 survives just in the "same, equal" case. In the unbound cases it was
            // not written in the first place.
            EXPECT_EQ(held.contains(1), c.bound && !c.reset);  // a reset empties the copy first
            EXPECT_EQ(store.mirrorState().library, c.library);
            EXPECT_EQ(store.mirrorState().generation, c.generation);
            EXPECT_EQ(store.mirrorState().receivedAt, t0.adding(60));
        } else {
            // The state includes the time of receipt, so a refused batch must not leave the +60
            // behind.
            EXPECT_EQ(store.mirrorState(), before);
            EXPECT_EQ(settings(store), beforeSettings);
            EXPECT_FALSE(held.contains(2));
        }
    }
}

TEST_F(StoreMirrorTests, BatchOfTheCurrentGenerationAppliesWhateverItsSerial) {
    ASSERT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 0, true, {mirrored(1, t0)}), t0).kind,
              MirrorApplyResult::Kind::applied);
    // Serial 7 leaves a gap and serial 3 arrives late, and both are applied. Gaps and order do not
    // matter because a conversation is judged by its own change time.
    EXPECT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 7, false, {mirrored(2, t0)}), t0),
              MirrorApplyResult::applied(1, 0));
    EXPECT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 3, false, {mirrored(3, t0)}), t0),
              MirrorApplyResult::applied(1, 0));
    EXPECT_EQ(recorder.mirrorState().seq, 7);  // the highest applied stays
    EXPECT_EQ(recorder.mirrorState().conversations, 3);
}

TEST_F(StoreMirrorTests, RepeatedResetBatchWipesOnlyWhileNothingLaterWasApplied) {
    const auto reset = batchOf("lib-A", 1, 0, true, {mirrored(1, t0)});
    ASSERT_EQ(recorder.applyMirror(reset, t0), MirrorApplyResult::applied(1, 0));
    // Only the reset batch applied: applying it again starts the copy over with its contents.
    recorder.db.execute("UPDATE conversations SET title = 'local' WHERE id = 1");
    EXPECT_EQ(recorder.applyMirror(reset, t0), MirrorApplyResult::applied(1, 0));
    EXPECT_EQ(recorder.conversation(1)->title, "会話 1");

    ASSERT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 1, false, {mirrored(2, t0)}), t0),
              MirrorApplyResult::applied(1, 0));
    // The reset batch fetched once more (its deletion on the library failed) must not wipe what
    // the later batch brought.
    const auto before = contents(recorder, false);
    // Serial 1 has been applied by now, so the reset that was accepted twice above is stale. It is
    // applied at +5 so that a wrongly renewed time of receipt would show.
    EXPECT_EQ(recorder.applyMirror(reset, t0.adding(5)), MirrorApplyResult::stale());
    EXPECT_EQ(contents(recorder, false), before);
    EXPECT_EQ(recorder.mirrorState().receivedAt, t0);

    // A new generation's reset batch still starts afresh.
    EXPECT_EQ(recorder.applyMirror(batchOf("lib-A", 2, 0, true, {mirrored(3, t0)}), t0),
              MirrorApplyResult::applied(1, 0));
    EXPECT_EQ(contents(recorder, false).size(), 1u);
    // Serials start over with the new generation, so the highest one drops from 1 back to 0.
    EXPECT_EQ(recorder.mirrorState().seq, 0);
}

TEST_F(StoreMirrorTests, NewerLocalCopyWinsAndDeletionsOnlyRemoveWhatTheyPostdate) {
    ASSERT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 0, true,
                                           {mirrored(1, t0.adding(10)), mirrored(2, t0),
                                            mirrored(3, t0.adding(10))}),
                                   t0),
              MirrorApplyResult::applied(3, 0));
    // Conversations are handled before deletions, so 2 counts once as written and once as removed;
    // the other way round it would be back in the copy at the end. Conversation 1 arrives with +5
    // against the +10 already held and is not counted.
    const auto result = recorder.applyMirror(
        batchOf("lib-A", 1, 1, false, {mirrored(1, t0.adding(5), "古い"), mirrored(2, t0, "同時")},
                {{3, t0.adding(9)}, {99, t0.adding(50)}, {2, t0.adding(1)}}),
        t0);
    // 1 keeps its later local version; 2 is replaced at an equal time and then deleted; 3 changed
    // after its deletion and stays; 99 is not held.
    EXPECT_EQ(result, MirrorApplyResult::applied(1, 1));
    const auto held = contents(recorder, false);
    EXPECT_EQ(std::vector<std::int64_t>({held.begin()->first, std::next(held.begin())->first}),
              (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(held.size(), 2u);
    // "行 1" is the text of the first batch. The older version that came later would read "古い 1".
    EXPECT_NE(held.at(1).find("行 1"), std::string::npos);
}

TEST_F(StoreMirrorTests, DayWindowRemovesWhatAgedOut) {
    auto old = mirrored(1, t0);
    old.startedAt = t0.adding(-31 * day);
    auto recent = mirrored(2, t0);
    recent.startedAt = t0.adding(-29 * day);
    // Age is taken from the start time: both conversations changed at t0, but one started 31 days
    // before and the other 29. The older one is written first and then removed by the 30-day
    // window, which gives the counts 2 and 1.
    auto windowed = MirrorBatch("lib-A", 1, 0, true, 30, 14, {old, recent}, {}, t0);
    EXPECT_EQ(recorder.applyMirror(windowed, t0), MirrorApplyResult::applied(2, 1));
    EXPECT_EQ(contents(recorder, false).size(), 1u);
    EXPECT_EQ(recorder.mirrorAIDays(), 14);
    EXPECT_EQ(recorder.mirrorState().scopeDays, 30);

    // A scope of 0 days means no window, so both conversations stay. Missing AI days remove the
    // stored setting instead of leaving the earlier 14 in force.
    auto unlimited = MirrorBatch("lib-A", 2, 0, true, 0, std::nullopt, {old, recent}, {}, t0);
    EXPECT_EQ(recorder.applyMirror(unlimited, t0), MirrorApplyResult::applied(2, 0));
    EXPECT_FALSE(recorder.mirrorAIDays());
    EXPECT_FALSE(recorder.settingValue("mirror_ai_days"));
    // Zero, a negative number and text that is no number are read as if nothing were set.
    for (const char* stored : {"0", "-3", "x"}) {
        recorder.setSettingValue("mirror_ai_days", stored);
        EXPECT_FALSE(recorder.mirrorAIDays()) << stored;
    }
}

TEST_F(StoreMirrorTests, AppliedConversationIsAReadCopyWithoutAudio) {
    auto mc = mirrored(41, t0);
    mc.minutes = "# 議事録";
    mc.transcripts.push_back({"whisper", {}, {}, {{0, 2, {}, "ウィスパーの行"}}});
    // "Apple" and "apple" are kept as separate engines. The uppercase name sorts first, which is
    // why the combined minutes end up with it below.
    mc.transcripts.insert(mc.transcripts.begin(), {"Apple", {}, {}, {{0, 1, {}, "大文字"}}});
    ASSERT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 0, true, {mc}), t0.adding(3)).kind,
              MirrorApplyResult::Kind::applied);

    const auto conversation = recorder.conversation(41);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->title, "会話 41");
    EXPECT_EQ(conversation->source, "会議室");
    EXPECT_FALSE(conversation->audioAvailable);
    const auto recording = recorder.db.query(
        "SELECT r.* FROM recordings r JOIN conversation_recordings cr ON cr.recording_id = r.id "
        "WHERE cr.conversation_id = 41");
    // A mirrored conversation still gets a recording row, but one without a file. In place of a
    // content hash it holds a value made from the id, and the sequence number repeats the id. The
    // duration of 600 is the span from -3600 to -3000.
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_FALSE(recording[0].string("audio_path"));
    EXPECT_EQ(recording[0].string("sha256"), "mirror:41");
    EXPECT_EQ(recording[0].string("source_kind"), "device");
    EXPECT_EQ(recording[0].int_("seq"), 41);
    EXPECT_EQ(recording[0].double_("duration"), 600);
    // Combined minutes without per-engine ones belong to the first engine by name.
    EXPECT_EQ(recorder.minutesByEngine(41), (Store::MinutesByEngine{{"Apple", "# 議事録"}}));
    const auto transcripts = recorder.transcripts(41);
    ASSERT_EQ(transcripts.size(), 3u);
    EXPECT_EQ(recorder.segments(41, "whisper").at(0).text, "ウィスパーの行");
    EXPECT_EQ(recorder.mirrorState().conversations, 1);

    // The change time is the same as before, and an equal time replaces the held version, so the
    // empty minutes arrive and clear the per-engine row.
    mc.minutes = "";
    ASSERT_EQ(recorder.applyMirror(batchOf("lib-A", 1, 1, false, {mc}), t0).kind,
              MirrorApplyResult::Kind::applied);
    EXPECT_TRUE(recorder.minutesByEngine(41).empty());
    EXPECT_EQ(count(recorder, "recordings"), 1);  // the replaced copy left no recording behind

    EXPECT_EQ(settings(recorder).at("ai_enabled"), "1");
    EXPECT_EQ(settings(recorder).at("ai_scope_days"), "0");
    EXPECT_EQ(settings(recorder).at("ai_sources"), "[]");
}

TEST_F(StoreMirrorTests, FailureInTheMiddleOfABatchChangesNothingSettingsIncluded) {
    ASSERT_EQ(
        recorder.applyMirror(batchOf("lib-A", 1, 0, true, {mirrored(10, t0), mirrored(11, t0)}), t0)
            .kind,
        MirrorApplyResult::Kind::applied);
    const auto before = contents(recorder, false);
    const auto beforeSettings = settings(recorder);
    const auto beforeSearch = count(recorder, "search_index");
    // The third conversation cannot be written.
    recorder.db.exec("CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON conversations "
                     "WHEN NEW.id = 3 BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
    // Library, window and AI days all differ from what the copy holds, so any setting that escaped
    // the rollback would show in the comparison.
    auto batch = MirrorBatch("lib-B", 1, 0, true, 30, 7,
                             {mirrored(1, t0), mirrored(2, t0), mirrored(3, t0)}, {}, t0);
    EXPECT_THROW(recorder.applyMirror(batch, t0.adding(100)), DBError);
    EXPECT_EQ(contents(recorder, false), before);
    EXPECT_EQ(settings(recorder), beforeSettings);
    EXPECT_EQ(count(recorder, "search_index"), beforeSearch);
    EXPECT_EQ(count(recorder, "recordings"), 2);
    // A transaction left open here would swallow later writes, which would then wait for a commit
    // that does not come.
    EXPECT_EQ(recorder.db.transactionDepth(), 0);
}

TEST_F(StoreMirrorTests, MirroredLinesAreFoundByFullTextSearch) {
    for (int i = 0; i < 3; ++i)
        seed(libraryRoot, {.lines = 5, .text = "議事録の確認事項"});
    link.sync(true);
    const auto hits = recorder.search("確認事項", {}, 10, 100, false);
    // Hits are grouped by conversation, so 15 matching lines make three.
    EXPECT_EQ(hits.size(), 3u);
    // Looks up each stored line by its full text, such as "議事録の確認事項 1-0", so the space, digits and
    // hyphen of the suffix go through the search as well.
    for (const auto& segment : recorder.db.query("SELECT text FROM segments")) {
        SCOPED_TRACE(*segment.string("text"));
        EXPECT_FALSE(recorder.search(*segment.string("text"), {}, 10, 1, false).empty());
    }
}

TEST_F(StoreMirrorTests, DeletedNewestConversationsIdIsNotGivenToTheNextOne) {
    Date now = t0;
    library.clock = [&] { return now; };
    const auto kept = seed(libraryRoot);
    const auto newest = seed(libraryRoot);
    link.sync(true);
    ASSERT_EQ(contents(recorder, false).size(), 2u);

    // The newest conversation is deleted; its mark has not reached the recorder when the next
    // recording arrives, and the computer's clock has meanwhile been set back.
    now = t0.adding(100);
    library.deleteConversation(newest);
    // The next conversation is dated +50 and the deletion +100. If the freed id were used again,
    // the deletion would postdate the new conversation and remove it from the recorder, which is
    // why ids have to keep growing.
    now = t0.adding(50);
    const auto next = seed(libraryRoot);
    EXPECT_GT(next, newest);

    link.sync();
    const auto held = contents(recorder, false);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_TRUE(held.contains(kept));
    EXPECT_TRUE(held.contains(next));
    EXPECT_FALSE(held.contains(newest));
}

TEST_F(StoreMirrorTests, SeededLibraryMirrorsFaithfullyThroughJson) {
    Date now = t0;
    library.clock = [&] { return now; };
    // The library selects by this fixed start time, while the recorder works out its own window
    // from `scopeDays` and `link.now`. The last part of the test relies on the two drifting apart.
    link.filter.from = t0.adding(-30 * day);
    link.scopeDays = 30;
    link.aiDays = 30;

    // 220 conversations changed in one instant, 30 older ones outside the day window, and a
    // stretch of long ones that the 4 MiB limit cuts.
    std::vector<std::int64_t> tied, long_, outside;
    for (int i = 0; i < 220; ++i)
        tied.push_back(
            seed(libraryRoot,
                 {.lines = 3, .startedAt = t0.adding(-day - i), .updatedAt = t0.adding(-10)}));
    for (int i = 0; i < 30; ++i)
        outside.push_back(
            seed(libraryRoot,
                 {.lines = 2, .startedAt = t0.adding(-40 * day - i), .updatedAt = t0.adding(-9)}));
    // Each holds 400 lines of a little over 1,000 bytes, so about ten of them fill 4 MiB and a
    // batch has to end before all twelve are in. Their change times run from -8 to +3.
    for (int i = 0; i < 12; ++i)
        long_.push_back(seed(libraryRoot, {.lines = 400,
                                           .text = std::string(1000, 'a' + i % 26),
                                           .startedAt = t0.adding(-2 * day - i),
                                           .updatedAt = t0.adding(-8 + i)}));
    const auto results = link.sync(true);
    ASSERT_GE(link.sent.size(), 3u);
    EXPECT_TRUE(link.sent[0].reset);
    EXPECT_EQ(link.sent[0].conversations.size(), 201u);  // the limit, and one more of the tie
    bool sizeCut = false;
    for (const auto& batch : link.sent) {
        // Measures a batch roughly, as the bytes of its text plus 64 for each line.
        std::int64_t estimate = 0;
        for (const auto& c : batch.conversations)
            for (const auto& t : c.transcripts)
                for (const auto& s : t.segments)
                    estimate += static_cast<std::int64_t>(s.text.size()) + 64;
        // A batch that reached the byte limit with fewer than 200 conversations cannot have been
        // ended by their number.
        sizeCut = sizeCut || (estimate >= fourMiB && batch.conversations.size() < 200);
        // The conversation that crosses the limit is still part of the batch, so the margin leaves
        // room for one long one of about 430,000 bytes.
        EXPECT_LT(estimate, fourMiB + 500'000);
    }
    EXPECT_TRUE(sizeCut);
    for (const auto& r : results)
        EXPECT_EQ(r.kind, MirrorApplyResult::Kind::applied);

    // What the recorder should hold: the library's live conversations without those that started
    // before the window. The latter stay in the library and are merely not sent. Titles and change
    // times are compared along with the lines.
    auto visible = [&] {
        auto all = contents(library, true);
        for (auto id : outside)
            all.erase(id);
        return all;
    };
    EXPECT_EQ(contents(recorder, false), visible());

    // Trash inside the window, trash outside it, a restore, an edit and a new conversation.
    now = t0.adding(10);
    // These changes begin at +10, after the newest seeded change at +3, so they lie past the
    // cursor of the first sync.
    library.trash(quillmere::testing::item(tied, 5), now);
    // The recorder does not hold this one, so trashing it must make no difference there.
    library.trash(quillmere::testing::item(outside, 0), now);
    library.trash(quillmere::testing::item(long_, 3), now);
    now = t0.adding(11);
    // Trashed and restored between two syncs, this conversation must reach the recorder as a
    // change and not as a deletion.
    library.restore(quillmere::testing::item(long_, 3));
    library.updateTitle(quillmere::testing::item(tied, 7), "名前を変えた", true);
    now = t0.adding(12);
    library.deleteConversation(quillmere::testing::item(tied, 9));
    const auto fresh = seed(libraryRoot, {.startedAt = t0.adding(-60)});
    link.now = t0.adding(13);
    for (const auto& r : link.sync())
        EXPECT_EQ(r.kind, MirrorApplyResult::Kind::applied);
    EXPECT_EQ(contents(recorder, false), visible());
    EXPECT_TRUE(contents(recorder, false).contains(fresh));
    EXPECT_FALSE(contents(recorder, false).contains(quillmere::testing::item(tied, 5)));
    EXPECT_FALSE(contents(recorder, false).contains(quillmere::testing::item(tied, 9)));
    EXPECT_EQ(recorder.conversation(quillmere::testing::item(tied, 7))->title, "名前を変えた");

    // A month later the window has moved past the older conversations' start on the recorder.
    now = t0.adding(29.5 * day);
    link.now = now;
    // Old conversations are removed while a batch is applied, so something has to change: without
    // the new title there would be no batch and the copy would stay as it was.
    library.updateTitle(fresh, "翌月", true);
    const auto late = link.sync();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].upserted, 1);
    // Of the 220 tied conversations 218 are left after one was trashed and one deleted. With the
    // 12 long ones and the fresh one that makes 231, and 230 of them leave the copy.
    EXPECT_EQ(late[0].deleted, static_cast<std::int64_t>(visible().size()) - 1);
    const auto held = contents(recorder, false);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(held.contains(fresh));
}
