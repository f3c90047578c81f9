/*
 * Tests how AppModel handles people and voices: registering, naming, renaming, notes and deletion,
 * reloading voice groups, playing samples, and preparing speaker models. Database rows are put in
 * directly, and work the model hands to the background waits in the fixture's queue until settle
 * runs it or a test takes it out by hand. That lets the tests tell an action that queued nothing
 * from one that ran, and finish reloads out of order. Timers are caught in the same way and fired
 * by the test. The last tests swap in a pipeline that counts or fails on demand.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/VoiceRows.hpp"

namespace quillmere::testing {
namespace {

// Without a print the voice has no voiceprint, which is enough for the tests that only link names;
// the voice group test passes one.
VoiceRows::Voice voiceIn(std::int64_t conversation,
                         std::optional<std::vector<float>> print = std::nullopt) {
    VoiceRows::Voice voice;
    voice.conversationID = conversation;
    voice.print = std::move(print);
    return voice;
}

TEST(AppModelSpeakersTests, SavingANewPersonAssignsTheVoicesAndCountsTheRenamedConversations) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    std::vector<std::int64_t> voices;
    std::vector<std::int64_t> lines;
    for (int i = 0; i < 3; ++i) {
        // The offsets are 0, 7200 and 14400, so the three conversations start at different times.
        auto conversation = rows.conversation(TestLibrary::fixedNow.adding(i * 7200.0));
        rows.recording(conversation, false);
        voices.push_back(rows.voice(voiceIn(conversation)));
        lines.push_back(rows.line(conversation, 1, 5));
    }
    auto& model = f.make();
    // Read after make, so that the rise measured below comes from the registration.
    auto revision = model.browser().detailRevision();

    // The spaces around the name are there to be trimmed. The ID comes back from the call itself,
    // while linking the voices is finished by settle.
    auto id = model.registerPerson("  山田  ", TestLibrary::fixedNow, std::nullopt, voices);
    f.settle();
    ASSERT_TRUE(id);
    ASSERT_EQ(model.people().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.people(), 0).name, "山田");
    EXPECT_EQ(model.browser().notice(), "「山田」を付けました（名前が変わった会話 3件）");
    // One save raises the revision once, not once for each of the three renamed conversations.
    EXPECT_EQ(model.browser().detailRevision(), revision + 1);
    for (auto line : lines)
        EXPECT_EQ(rows.speakerOf(line), "山田");
}

// A voice is passed along with the blank name, so the empty background queue shows that the
// failure stopped the linking as well.
TEST(AppModelSpeakersTests, RegisteringABlankNameFailsInTheNoticeAndLinksNothing) {
    AppModelFixture f;
    auto& model = f.make();
    EXPECT_FALSE(model.registerPerson("  ", TestLibrary::fixedNow, std::nullopt, {1}));
    ASSERT_TRUE(model.browser().notice());
    // rfind with position 0 can match only at the start, so this checks the fixed opening of the
    // notice and leaves the error text after it open.
    EXPECT_EQ(model.browser().notice()->rfind("人を登録できませんでした: ", 0), 0u);
    EXPECT_TRUE(f.background.empty());
}

TEST(AppModelSpeakersTests, UnlinkingShowsItsNoticeAndAnEmptyListDoesNothing) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    auto voice = rows.voice(voiceIn(conversation));
    auto& model = f.make();
    // With no voices in the list no work may be queued, so the check comes before any settle.
    model.assignVoices({}, std::nullopt);
    EXPECT_TRUE(f.background.empty());
    // A nullopt person means taking the name off the voices instead of giving one.
    model.assignVoices({voice}, std::nullopt);
    f.settle();
    EXPECT_EQ(model.browser().notice(), "名前を外しました");
}

TEST(AppModelSpeakersTests, DeletingAPersonThatFailsShowsTheFailure) {
    AppModelFixture f;
    auto person = f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                                 TestLibrary::fixedNow);
    // The trigger makes SQLite abort any delete from people, which gives a real database error
    // without a fake store.
    f.library.db().execute("CREATE TRIGGER keep_people BEFORE DELETE ON people BEGIN "
                           "SELECT RAISE(ABORT, 'kept'); END");
    auto& model = f.make();
    // Loads the people through the background queue, so settle has to run before the list is read.
    model.refreshSpeakers();
    f.settle();
    ASSERT_EQ(model.people().size(), 1u);

    model.deletePerson(quillmere::testing::item(model.people(), 0));
    f.settle();
    ASSERT_TRUE(model.browser().notice());
    EXPECT_EQ(model.browser().notice()->rfind("「佐藤」を消せませんでした: ", 0), 0u)
        << *model.browser().notice();
    // The failed delete must leave the person in the model's list, under the same ID as before.
    ASSERT_EQ(model.people().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.people(), 0).id, person);

    // With the trigger gone the same call succeeds, so the earlier failure has not blocked another
    // try.
    f.library.db().execute("DROP TRIGGER keep_people");
    model.deletePerson(quillmere::testing::item(model.people(), 0));
    f.settle();
    EXPECT_EQ(model.browser().notice(), "「佐藤」と声紋を消しました");
    EXPECT_TRUE(model.people().empty());
}

TEST(AppModelSpeakersTests, OnlyTheNewestVoiceGroupReloadIsApplied) {
    AppModelFixture f;
    auto& model = f.make();
    model.refreshSpeakers();  // older
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    rows.voice(voiceIn(conversation, std::vector<float>(8, 0.5f)));
    model.refreshSpeakers();  // newer: sees the voice
    // Both reloads are still waiting, oldest first, which lets the test choose the order in which
    // they run.
    ASSERT_EQ(f.background.size(), 2u);
    EXPECT_TRUE(model.loadingVoices());

    auto older = std::move(f.background.front());
    auto newer = std::move(f.background.back());
    // The two tasks were moved out, so the empty shells are dropped before anything runs the
    // queue.
    f.background.clear();
    newer();
    // Running the task does the read; pumping the main thread is what hands its result to the
    // model.
    f.pump();
    EXPECT_FALSE(model.loadingVoices());
    auto shown = model.voiceBundles();
    ASSERT_FALSE(shown.empty());
    // Makes the late reload find nothing. If its result were applied, the groups shown would
    // vanish, so the comparison below would notice it.
    f.library.db().execute("DELETE FROM conversation_speakers");
    older();  // runs late, on a library without the voice
    f.pump();
    EXPECT_EQ(model.voiceBundles(), shown);
    // The outdated reload must not bring the loading state back either.
    EXPECT_FALSE(model.loadingVoices());
}

TEST(AppModelSpeakersTests, RenamingTrimsAndIgnoresEmptyOrUnchangedNames) {
    AppModelFixture f;
    f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                   TestLibrary::fixedNow);
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    auto person = quillmere::testing::item(model.people(), 0);
    // The first name is the current one, and the other two are empty after trimming. None of them
    // may queue any work.
    for (const char* ignored : {"佐藤", "", " \n "}) {
        model.renamePerson(person, ignored);
        EXPECT_TRUE(f.background.empty()) << ignored;
    }
    model.renamePerson(person, " 鈴木\n");
    f.settle();
    EXPECT_EQ(quillmere::testing::item(model.people(), 0).name, "鈴木");
}

TEST(AppModelSpeakersTests, PlaySamplePausesAfterItsLengthAtThePlayerRate) {
    struct Case {
        double from, to;
        float rate;
        double wait;
    };
    // The wait is not simply length over rate. A length of 10 at rate 2 would give 5 but 3 is
    // expected; 0.5 at rate 1 waits 1.5; 2 at rate 0.25 would give 8 but 4 is expected. The
    // numbers fit a length held between 1.5 and 6 and a rate counted as at least 0.5.
    const Case cases[] = {{0, 10, 2.0f, 3.0}, {2, 2.5, 1.0f, 1.5}, {0, 2, 0.25f, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to - c.from);
        AppModelFixture f;
        auto id = addFixtureConversation(f.library.store(),
                                         FixtureConversation{.duration = 20, .withAudio = true});
        auto& model = f.make();
        // The fake players are told about the file and its length before playSample asks for it.
        f.players->add(model.audioStatus(id).path, 20);
        model.browser().player().setRate(c.rate);

        model.playSample(id, c.from, c.to);
        ASSERT_EQ(f.timers.size(), 1u);
        EXPECT_DOUBLE_EQ(f.timers[0].seconds, c.wait);
        EXPECT_TRUE(model.browser().player().isPlaying());
        // The timer's work is called by hand in place of waiting, and it is what pauses the
        // player.
        f.timers[0].work();
        EXPECT_FALSE(model.browser().player().isPlaying());
    }
}

TEST(AppModelSpeakersTests, AnOlderSampleDoesNotPauseTheNewerOne) {
    AppModelFixture f;
    auto id = addFixtureConversation(f.library.store(),
                                     FixtureConversation{.duration = 20, .withAudio = true});
    auto& model = f.make();
    f.players->add(model.audioStatus(id).path, 20);
    model.playSample(id, 0, 3);
    model.playSample(id, 5, 8);
    ASSERT_EQ(f.timers.size(), 2u);
    // The first sample's timer fires while the second is playing. It has to notice that its sample
    // was replaced; otherwise the newer one would be cut short.
    f.timers[0].work();
    EXPECT_TRUE(model.browser().player().isPlaying());
    f.timers[1].work();
    EXPECT_FALSE(model.browser().player().isPlaying());
}

}  // namespace
}  // namespace quillmere::testing

namespace quillmere::testing {
namespace {

/// A pipeline whose speaker-model preparation and backfill can be watched.
class SpeakerPipeline : public FakePipeline {
public:
    // Goes up before the possible throw, so failed attempts are counted too.
    int prepared = 0;
    bool failPreparing = false;
    void prepareSpeakerModels() override {
        ++prepared;
        if (failPreparing)
            throw std::runtime_error("落ちました");
    }
    // A fixed number that the backfill test expects to find in the notice.
    std::int64_t backfillSpeakers() override { return 2; }
};

TEST(AppModelSpeakersTests, SpeakerModelsDownloadOnceAtATimeAndReportAFailure) {
    AppModelFixture f;
    auto pipeline = std::make_shared<SpeakerPipeline>();
    pipeline->failPreparing = true;
    // The callback has to return the base type the environment expects, while the test keeps its
    // own pointer to read the counter.
    f.environment.makePipeline = [&](std::shared_ptr<Store>) {
        return std::static_pointer_cast<PipelineService>(pipeline);
    };
    auto& model = f.make();
    model.downloadSpeakerModels();
    // Called again while the first download is still queued, so it must be dropped; prepared ends
    // at 1, not 2.
    model.downloadSpeakerModels();
    EXPECT_TRUE(model.preparingSpeakerModels());
    f.settle();
    EXPECT_EQ(pipeline->prepared, 1);
    // A failed download has to clear the flag as well, and the exception's text is added to the
    // end of the notice.
    EXPECT_FALSE(model.preparingSpeakerModels());
    EXPECT_EQ(model.browser().notice(),
              "話者の聞き分けのモデルをダウンロードできませんでした: 落ちました");
}

TEST(AppModelSpeakersTests, BackfillSpeakersCountsWhatThePipelineQueuedOrZeroWithoutOne) {
    for (bool withLibrary : {true, false}) {
        SCOPED_TRACE(withLibrary);
        AppModelFixture f;
        auto pipeline = std::make_shared<SpeakerPipeline>();
        f.environment.makePipeline = [&](std::shared_ptr<Store>) {
            return std::static_pointer_cast<PipelineService>(pipeline);
        };
        if (!withLibrary)
            f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
                // When the library cannot be opened there is no pipeline to ask, so the notice is
                // expected to count 0 instead of 2.
                throw std::runtime_error("開けません");
            };
        auto& model = f.make();
        model.backfillSpeakers();
        f.settle();
        EXPECT_EQ(model.browser().notice(),
                  std::string(withLibrary ? "2" : "0") +
                      "件の会話で話者を聞き分けます（新しく取り込んだ会話を先に処理します）");
    }
}

TEST(AppModelSpeakersTests, AnUnchangedNoteWritesNothingAndANewOneIsStored) {
    AppModelFixture f;
    f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                   TestLibrary::fixedNow);
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    int changes = 0;
    // Connected after the people are loaded, so the signal from that load is not counted.
    QObject::connect(&model, &AppModel::peopleChanged, [&] { ++changes; });
    // The person was created without a note, so the empty text changes nothing and no signal may
    // follow.
    model.setNote(quillmere::testing::item(model.people(), 0), "");
    EXPECT_EQ(changes, 0);
    model.setNote(quillmere::testing::item(model.people(), 0), "取引先");
    // Read without settling: the new note has to be in the model's list when setNote returns.
    EXPECT_EQ(quillmere::testing::item(model.people(), 0).note, "取引先");
}

}  // namespace
}  // namespace quillmere::testing
