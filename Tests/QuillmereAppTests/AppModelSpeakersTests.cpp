#include <gtest/gtest.h>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/VoiceRows.hpp"

namespace quillmere::testing {
namespace {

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
        auto conversation = rows.conversation(TestLibrary::fixedNow.adding(i * 7200.0));
        rows.recording(conversation, false);
        voices.push_back(rows.voice(voiceIn(conversation)));
        lines.push_back(rows.line(conversation, 1, 5));
    }
    auto& model = f.make();
    auto revision = model.browser().detailRevision();

    auto id = model.registerPerson("  山田  ", TestLibrary::fixedNow, std::nullopt, voices);
    f.settle();
    ASSERT_TRUE(id);
    ASSERT_EQ(model.people().size(), 1u);
    EXPECT_EQ(model.people().front().name, "山田");
    EXPECT_EQ(model.browser().notice(), "「山田」を付けました（名前が変わった会話 3件）");
    EXPECT_EQ(model.browser().detailRevision(), revision + 1);
    for (auto line : lines)
        EXPECT_EQ(rows.speakerOf(line), "山田");
}

TEST(AppModelSpeakersTests, RegisteringABlankNameFailsInTheNoticeAndLinksNothing) {
    AppModelFixture f;
    auto& model = f.make();
    EXPECT_FALSE(model.registerPerson("  ", TestLibrary::fixedNow, std::nullopt, {1}));
    ASSERT_TRUE(model.browser().notice());
    EXPECT_EQ(model.browser().notice()->rfind("人を登録できませんでした: ", 0), 0u);
    EXPECT_TRUE(f.background.empty());
}

TEST(AppModelSpeakersTests, UnlinkingShowsItsNoticeAndAnEmptyListDoesNothing) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    auto voice = rows.voice(voiceIn(conversation));
    auto& model = f.make();
    model.assignVoices({}, std::nullopt);
    EXPECT_TRUE(f.background.empty());
    model.assignVoices({voice}, std::nullopt);
    f.settle();
    EXPECT_EQ(model.browser().notice(), "名前を外しました");
}

TEST(AppModelSpeakersTests, DeletingAPersonThatFailsShowsTheFailure) {
    AppModelFixture f;
    auto person = f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                                 TestLibrary::fixedNow);
    f.library.db().execute("CREATE TRIGGER keep_people BEFORE DELETE ON people BEGIN "
                           "SELECT RAISE(ABORT, 'kept'); END");
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    ASSERT_EQ(model.people().size(), 1u);

    model.deletePerson(model.people().front());
    f.settle();
    ASSERT_TRUE(model.browser().notice());
    EXPECT_EQ(model.browser().notice()->rfind("「佐藤」を消せませんでした: ", 0), 0u)
        << *model.browser().notice();
    ASSERT_EQ(model.people().size(), 1u);
    EXPECT_EQ(model.people().front().id, person);

    f.library.db().execute("DROP TRIGGER keep_people");
    model.deletePerson(model.people().front());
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
    ASSERT_EQ(f.background.size(), 2u);
    EXPECT_TRUE(model.loadingVoices());

    auto older = std::move(f.background.front());
    auto newer = std::move(f.background.back());
    f.background.clear();
    newer();
    f.pump();
    EXPECT_FALSE(model.loadingVoices());
    auto shown = model.voiceBundles();
    ASSERT_FALSE(shown.empty());
    f.library.db().execute("DELETE FROM conversation_speakers");
    older();  // runs late, on a library without the voice
    f.pump();
    EXPECT_EQ(model.voiceBundles(), shown);
    EXPECT_FALSE(model.loadingVoices());
}

TEST(AppModelSpeakersTests, RenamingTrimsAndIgnoresEmptyOrUnchangedNames) {
    AppModelFixture f;
    f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                   TestLibrary::fixedNow);
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    auto person = model.people().front();
    for (const char* ignored : {"佐藤", "", " \n "}) {
        model.renamePerson(person, ignored);
        EXPECT_TRUE(f.background.empty()) << ignored;
    }
    model.renamePerson(person, " 鈴木\n");
    f.settle();
    EXPECT_EQ(model.people().front().name, "鈴木");
}

TEST(AppModelSpeakersTests, PlaySamplePausesAfterItsLengthAtThePlayerRate) {
    struct Case {
        double from, to;
        float rate;
        double wait;
    };
    const Case cases[] = {{0, 10, 2.0f, 3.0}, {2, 2.5, 1.0f, 1.5}, {0, 2, 0.25f, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to - c.from);
        AppModelFixture f;
        auto id = addFixtureConversation(f.library.store(),
                                         FixtureConversation{.duration = 20, .withAudio = true});
        auto& model = f.make();
        f.players->add(model.audioStatus(id).path, 20);
        model.browser().player().setRate(c.rate);

        model.playSample(id, c.from, c.to);
        ASSERT_EQ(f.timers.size(), 1u);
        EXPECT_DOUBLE_EQ(f.timers[0].seconds, c.wait);
        EXPECT_TRUE(model.browser().player().isPlaying());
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
    f.timers[0].work();
    EXPECT_TRUE(model.browser().player().isPlaying());
    f.timers[1].work();
    EXPECT_FALSE(model.browser().player().isPlaying());
}

}  // namespace
}  // namespace quillmere::testing
