/*
 * Exercises the bar that gives each speaker of a conversation a button with a menu for listening,
 * naming and taking the name away. A test makes a model from AppModelFixture, hands the bar a
 * conversation ID, speakers and a flag for playable audio, then reads titles, tooltips and menu
 * items or triggers menu actions. Results are read back from the model, its browser and the store
 * they share. Tests that refresh speakers or change links through a menu call settle() before
 * reading the outcome.
 */
#include "QuillmereApp/Views/SpeakerBar.hpp"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuillmereAppTests/AppModelFixture.hpp"
#include "QuillmereAppTests/Views/SpeakerViewHelpers.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/VoiceRows.hpp"

namespace quillmere::testing {
namespace {

using AssignedBy = ConversationSpeaker::AssignedBy;

// Makes an unnamed voice without samples. The conversation ID is fixed at 1, even in tests that
// build the bar for another conversation. The label "S2" differs from the expected title 話者2, so a
// title taken from the label would fail.
ConversationSpeaker speaker(std::int64_t id, std::int64_t ordinal, double seconds) {
    ConversationSpeaker s;
    s.id = id;
    s.conversationID = 1;
    s.ordinal = ordinal;
    s.label = "S" + std::to_string(ordinal);
    s.speechSeconds = seconds;
    return s;
}

// Takes the speaker by value, so calls can be nested around speaker(). Leaving out the similarity
// stands for an automatic match whose score is not known.
ConversationSpeaker linked(ConversationSpeaker s, std::int64_t person, const std::string& name,
                           std::optional<AssignedBy> by, std::optional<double> similarity = {}) {
    s.personID = person;
    s.personName = name;
    s.assignedBy = by;
    s.similarity = similarity;
    return s;
}

TEST(SpeakerBarTests, TitlesAndTooltipsTellHowEachVoiceGotItsName) {
    struct Case {
        const char* what;
        ConversationSpeaker speaker;
        std::string title;
        std::string tooltip;
    };
    const Case cases[] = {
        {"matched by voice print", linked(speaker(1, 1, 40), 7, "山田", AssignedBy::auto_, 0.8123),
         "山田（自動）", "発話 約40秒・声紋の類似度 0.81 で自動で付けました"},
        {"matched without a known similarity",
         linked(speaker(1, 1, 40), 7, "山田", AssignedBy::auto_), "山田（自動）", "発話 約40秒"},
        {"named by the user", linked(speaker(1, 1, 95), 7, "山田", AssignedBy::user, 0.9), "山田",
         "発話 約1分"},
        {"unnamed, 25 seconds", speaker(2, 2, 25), "話者2",
         "発話 約25秒・30秒未満なので自動では名前を付けません"},
        {"unnamed, exactly 30 seconds", speaker(3, 3, 30), "話者3", "発話 約30秒"},
        {"named by the user, short", linked(speaker(4, 4, 10), 7, "山田", AssignedBy::user), "山田",
         "発話 約10秒"},
    };
    AppModelFixture f;
    auto& model = f.make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each bar holds a single speaker, so index 0 below is the one of the case.
        SpeakerBar bar(model, 1, {c.speaker}, true);
        ASSERT_EQ(bar.buttons().size(), 1u);
        EXPECT_EQ(quillmere::testing::item(bar.buttons(), 0)->text().toStdString(), c.title);
        EXPECT_EQ(quillmere::testing::item(bar.buttons(), 0)->toolTip().toStdString(), c.tooltip);
    }
}

// The menu lists people in the order of model.people(). The person already linked stays visible
// but disabled, and the item that removes the name appears only for a linked voice.
TEST(SpeakerBarTests, MenusOfferListeningNamingAndTakingTheNameAway) {
    AppModelFixture f;
    f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                   TestLibrary::fixedNow);
    f.library.store().createPerson("山田", TestLibrary::fixedNow, std::nullopt,
                                   TestLibrary::fixedNow);
    auto& model = f.make();
    // The bars in this test are never shown, so the people have to be loaded here; otherwise the
    // menus would list nobody.
    model.refreshSpeakers();
    f.settle();
    ASSERT_EQ(model.people().size(), 2u);
    // Relies on 佐藤 coming first in the list. The first case links this ID, and a different one
    // would disable the wrong item.
    const auto sato = quillmere::testing::item(model.people(), 0).id;

    // The listening item needs both a sample and playable audio. The last two cases each take away
    // one of them, and the item disappears both times.
    auto withSample = [](ConversationSpeaker s) {
        s.samples = {{2, 6}, {10, 12}};
        return s;
    };
    struct Case {
        const char* what;
        ConversationSpeaker speaker;
        bool playable;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"linked, playable",
         withSample(linked(speaker(1, 1, 40), sato, "佐藤", AssignedBy::user)),
         true,
         {"この声を聞く", "[名前を付ける]", "-佐藤", "山田", "新しい人…", "名前を外す"}},
        {"unlinked, playable",
         withSample(speaker(2, 2, 40)),
         true,
         {"この声を聞く", "[名前を付ける]", "佐藤", "山田", "新しい人…"}},
        {"audio not playable",
         withSample(speaker(2, 2, 40)),
         false,
         {"[名前を付ける]", "佐藤", "山田", "新しい人…"}},
        {"no samples", speaker(2, 2, 40), true, {"[名前を付ける]", "佐藤", "山田", "新しい人…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpeakerBar bar(model, 1, {c.speaker}, c.playable);
        EXPECT_EQ(itemsOf(*bar.menu(0)), c.items);
    }
}

// Showing the bar looks for people, but the store has none, so the section heading is left with
// just the item for a new person.
TEST(SpeakerBarTests, WithoutPeopleTheNamingSectionHoldsOnlyANewPerson) {
    AppModelFixture f;
    auto& model = f.make();
    SpeakerBar bar(model, 1, {speaker(1, 1, 40)}, false);
    bar.show();
    EXPECT_EQ(itemsOf(*bar.menu(0)), (std::vector<std::string>{"[名前を付ける]", "新しい人…"}));
}

TEST(SpeakerBarTests, ComingIntoViewLoadsThePeopleOnlyWhenTheListIsEmpty) {
    AppModelFixture f;
    f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                   TestLibrary::fixedNow);
    auto& model = f.make();
    // The person is in the store but not yet in the model, so an entry found after show() can only
    // come from the load that showing starts. No settle() stands in between: the list must be
    // filled by the time show() returns.
    ASSERT_TRUE(model.people().empty());
    {
        SpeakerBar bar(model, 1, {speaker(1, 1, 40)}, false);
        bar.show();
        ASSERT_EQ(model.people().size(), 1u);
        // The menu follows the list it just loaded.
        EXPECT_EQ(itemsOf(*bar.menu(0)),
                  (std::vector<std::string>{"[名前を付ける]", "佐藤", "新しい人…"}));
    }

    // This person exists in the model's list and not in the store. A needless reload would put 佐藤
    // in its place, and since the size would still be 1, it is the name that tells the two apart.
    Person listed;
    listed.id = 99;
    listed.name = "一覧の人";
    model.setPeople({listed});
    SpeakerBar bar(model, 1, {speaker(1, 1, 40)}, false);
    bar.show();
    ASSERT_EQ(model.people().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.people(), 0).name, "一覧の人");
}

TEST(SpeakerBarTests, ChoosingAPersonLinksTheVoiceAndUnlinkingTakesTheNameAway) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    rows.recording(conversation, false);
    VoiceRows::Voice v;
    v.conversationID = conversation;
    auto voice = rows.voice(v);
    auto line = rows.line(conversation, 1, 5);
    auto person = f.library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                                 TestLibrary::fixedNow);
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    // Read after settle(), so the refresh above is not counted and the link alone must raise the
    // revision by exactly one.
    const auto revision = model.browser().detailRevision();

    // The speakers come from the store, not from speaker(), because the menu action has to reach
    // the real row of this voice.
    auto speakers = f.library.store().conversationSpeakers(conversation);
    ASSERT_EQ(speakers.size(), 1u);
    SpeakerBar bar(model, conversation, speakers, false);
    itemNamed(*bar.menu(0), "佐藤")->trigger();
    f.settle();
    EXPECT_EQ(model.browser().notice(), "「佐藤」を付けました（名前が変わった会話 1件）");
    // The link must show in two places: the person ID on the voice row and the name on the line
    // the voice speaks.
    EXPECT_EQ(rows.voiceColumn(voice, "person_id"), SQLValue::int_(person));
    EXPECT_EQ(rows.speakerOf(line), "佐藤");
    EXPECT_EQ(model.browser().detailRevision(), revision + 1);

    // The speakers read earlier carry no person, and only a linked speaker offers 名前を外す, so the
    // second bar needs a new read from the store.
    SpeakerBar after(model, conversation, f.library.store().conversationSpeakers(conversation),
                     false);
    itemNamed(*after.menu(0), "名前を外す")->trigger();
    f.settle();
    EXPECT_EQ(model.browser().notice(), "名前を外しました");
    EXPECT_TRUE(rows.voiceColumn(voice, "person_id").isNull());
}

// The first sample runs from 2 to 12 and the second lasts only 2 seconds, so the timer length also
// shows which of them was chosen.
TEST(SpeakerBarTests, ListeningPlaysTheFirstSampleOfTheVoice) {
    AppModelFixture f;
    auto id = addFixtureConversation(f.library.store(),
                                     FixtureConversation{.duration = 20, .withAudio = true});
    auto& model = f.make();
    // Registers a 20-second player under the path of this conversation's audio before the menu
    // action asks for playback.
    f.players->add(model.audioStatus(id).path, 20);
    auto s = speaker(1, 1, 40);
    s.samples = {{2, 12}, {14, 16}};
    SpeakerBar bar(model, id, {s}, true);
    const auto token = model.sampleToken();

    itemNamed(*bar.menu(0), "この声を聞く")->trigger();
    EXPECT_NE(model.sampleToken(), token);
    EXPECT_TRUE(model.browser().player().isPlaying());
    EXPECT_EQ(model.browser().player().conversationID(), id);
    // A ten-second sample is cut to six.
    ASSERT_EQ(f.timers.size(), 1u);
    EXPECT_DOUBLE_EQ(f.timers[0].seconds, 6.0);
}

// Menus are addressed by position, not by ID: menu(1) belongs to the speaker with ID 6 and ordinal
// 2. The request must carry that ID alone, while the heading uses the ordinal.
TEST(SpeakerBarTests, ANewPersonOpensTheSheetForThatOneVoice) {
    AppModelFixture f;
    auto& model = f.make();
    SpeakerBar bar(model, 1, {speaker(5, 1, 40), speaker(6, 2, 40)}, false);
    itemNamed(*bar.menu(1), "新しい人…")->trigger();
    ASSERT_TRUE(bar.naming());
    ASSERT_NE(bar.sheet(), nullptr);
    EXPECT_EQ(bar.naming()->speakerIDs, std::vector<std::int64_t>{6});
    EXPECT_EQ(bar.sheet()->heading()->text().toStdString(), "話者2に名前を付ける");
    const auto first = bar.naming()->id;

    // Cancelling drops the request and the sheet at once, before settle() runs. The store is read
    // only afterwards, so a person saved late would still be noticed.
    bar.sheet()->cancelButton()->click();
    EXPECT_FALSE(bar.naming());
    EXPECT_EQ(bar.sheet(), nullptr);
    f.settle();
    EXPECT_TRUE(f.library.store().people().empty());

    // Asking again for the same voice is a new request.
    itemNamed(*bar.menu(1), "新しい人…")->trigger();
    ASSERT_TRUE(bar.naming());
    EXPECT_NE(bar.naming()->id, first);
}

TEST(SpeakerBarTests, TheModelHandsTheBrowserABuilderForTheBar) {
    AppModelFixture f;
    auto& model = f.make();
    const auto& builder = model.browser().speakerBar();
    ASSERT_TRUE(builder);
    // The bar becomes a child of this widget, which deletes it at the end of the test, so the
    // pointer is not deleted by hand.
    QWidget parent;
    QWidget* made = builder(3, {speaker(1, 1, 40)}, true, &parent);
    auto* bar = dynamic_cast<SpeakerBar*>(made);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->parent(), &parent);
    EXPECT_EQ(bar->conversationID(), 3);
    EXPECT_FALSE(bar->naming());
}

}  // namespace
}  // namespace quillmere::testing
