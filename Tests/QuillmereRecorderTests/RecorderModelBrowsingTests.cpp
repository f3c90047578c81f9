/*
 * Drives the recorder's model through what a user does while browsing: playing audio, editing,
 * deleting and asking for minutes. The fixture's fields describe the library, and a change to them
 * counts only after `cycle()` has run a send cycle and pumped the main queue. Edits are then
 * checked in two places, the local store and the sender's command queue. Waiting for minutes runs
 * on the harness's clock, so half an hour passes without real waiting.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/Checked.hpp"
#include "Support/LibraryRows.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Kind = BoxHTTP::Command::Kind;

/// A recorder whose send cycles report the library as the test shapes it.
struct RecorderModelBrowsingTests : ::testing::Test {
    testing::RecorderModelHarness harness;
    std::optional<BoxHTTP::Access> access;
    std::optional<std::string> libraryName;
    bool reachable = false;
    std::shared_ptr<RecorderModel> model;

    void SetUp() override {
        // The lambda captures the fixture and not its values, so it reports the fields as they are
        // when the status is shaped. Tests can thus change a field and call `cycle()` again with
        // the same model. It is installed before `make()`, so that the model never runs without
        // it.
        harness.shapeStatus = [this](Sender::Status& status) {
            status.access = access;
            status.reachable = reachable;
            if (libraryName)
                status.library = Card::make("0123456789abcdef", *libraryName, "", Date(0));
        };
        model = harness.make();
    }
    /// One send cycle, so that `status` takes the shaped snapshot.
    void cycle() {
        // The tick alone is not enough: its outcome reaches the model through the main queue,
        // which moves only when pumped.
        model->tick();
        harness.main->pump();
    }
    // A cached file's name carries its data: the conversation id before the "@", the start offset
    // in seconds after it, then the extension.
    void cacheFile(const std::string& name) {
        fs::create_directories(model->audioCacheFolder());
        std::ofstream(model->audioCacheFolder() / name) << "audio";
    }
    std::vector<BoxHTTP::Command> commands() const { return model->sender()->commands(); }
};

TEST_F(RecorderModelBrowsingTests, AudioStatusFollowsTheCacheAndTheAudioRight) {
    const std::string quillmereText =
        "音声は Quillmere にあります。このコンピュータで聞くには、Quillmere "
        "の設定「ほかの機器」で、このコンピュータの「音声も聞ける」を"
        "オンにしてください";
    // Before the first cycle no library name is known, so the text falls back to "Quillmere" and
    // no rights are assumed.
    EXPECT_EQ(model->audioStatus(7), AudioStatus::unavailable(quillmereText));
    EXPECT_FALSE(model->canEdit());

    libraryName = "書斎の Mac";
    // The second flag goes with hearing audio and the third with editing. Here editing is allowed
    // and audio is not; the next step turns both around, which shows that neither right implies
    // the other.
    access = BoxHTTP::Access{true, false, true};
    cycle();
    EXPECT_TRUE(model->canEdit());
    const auto status = model->audioStatus(7);
    EXPECT_EQ(status.kind, AudioStatus::Kind::unavailable);
    EXPECT_EQ(status.reason.find("音声は 書斎の Mac にあります。"), 0u);

    access = BoxHTTP::Access{true, true, false};
    cycle();
    EXPECT_EQ(model->audioStatus(7), AudioStatus::remote());
    EXPECT_FALSE(model->canEdit());

    // A cached file plays from disk whatever the rights and the route say.
    cacheFile("7@12.5.mp3");
    // A decoy: its name also starts with 7, so a lookup by bare prefix instead of "7@" could pick
    // the wrong conversation's audio.
    cacheFile("77@0.0.m4a");
    access.reset();
    cycle();
    EXPECT_EQ(model->audioStatus(7),
              AudioStatus::local((model->audioCacheFolder() / "7@12.5.mp3").string(), 12.5));

    std::optional<ServiceResult<PreparedAudio>> prepared;
    // No pump follows, so a cached file has to be answered within the call itself.
    model->prepareAudio(7, [&](ServiceResult<PreparedAudio> result) { prepared = result; });
    ASSERT_TRUE(prepared && prepared->ok());
    EXPECT_EQ(prepared->value->url, model->audioCacheFolder() / "7@12.5.mp3");
    EXPECT_EQ(prepared->value->offset, 12.5);
}

TEST_F(RecorderModelBrowsingTests, EditsChangeTheLocalCopyAndQueueOneCommandEach) {
    auto& store = *model->sender()->store;
    testing::ConversationRow row;
    row.title = "会議";
    const auto first = testing::addConversation(store, row);
    row.title = "雑談";
    const auto second = testing::addConversation(store, row);
    libraryName = "書斎の Mac";
    cycle();

    // The second call takes the title away again. Five edits are made in this test but four
    // commands are expected, because a later title for the same conversation replaces the one
    // still waiting. Deletions of different conversations stay separate.
    model->setTitle(first, "打ち合わせ");
    model->setTitle(first, std::nullopt);
    model->setKind(first, ConversationKind::meeting);
    harness.main->pump();
    EXPECT_EQ(store.conversation(first)->title, std::nullopt);
    EXPECT_EQ(store.conversation(first)->kind, ConversationKind::meeting);

    model->delete_(first);
    model->delete_(second);
    harness.main->pump();
    EXPECT_EQ(model->browser().notice(),
              "書斎の Mac のゴミ箱に入れるよう頼みました（30日のあいだ 書斎の Mac "
              "の「ゴミ箱」から戻せます）");

    const auto queued = commands();
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0].kind, Kind::title);
    // A removed title travels as an empty text, while the local store holds no value for it.
    EXPECT_EQ(queued[0].text, "");  // the later title change replaced the earlier one
    EXPECT_EQ(queued[1].kind, Kind::kind);
    EXPECT_EQ(queued[1].text, "meeting");
    EXPECT_EQ(queued[2].kind, Kind::trash);
    EXPECT_EQ(queued[2].conversation, first);
    EXPECT_EQ(queued[3].kind, Kind::trash);
    EXPECT_EQ(queued[3].conversation, second);
    for (const auto& command : queued) {
        // Thirty-six characters is the length of a UUID in text form with its hyphens, and
        // comparing with the lowercased text fixes the spelling.
        EXPECT_EQ(command.id.size(), 36u);
        EXPECT_EQ(command.id, text::lowercased(command.id));
        EXPECT_EQ(command.created, harness.now);
    }
}

TEST(RecorderModelBrowsingDegradedTests, WithoutTheLibraryEditsFailAndNothingClaimsSuccess) {
    testing::RecorderModelHarness harness;
    // Makes the sender unavailable, so the model runs without a library. Edits then throw at the
    // call, whereas audio and minutes report the failure through their callback, before returning
    // and without a pump.
    harness.senderError = "壊れています";
    auto model = harness.make();
    EXPECT_THROW(model->setTitle(1, "x"), std::exception);
    EXPECT_THROW(model->setKind(1, ConversationKind::meeting), std::exception);
    EXPECT_THROW(model->delete_(1), std::exception);
    harness.main->pump();
    EXPECT_EQ(model->browser().notice(), std::nullopt);

    std::optional<ServiceResult<PreparedAudio>> prepared;
    model->prepareAudio(1, [&](ServiceResult<PreparedAudio> result) { prepared = result; });
    ASSERT_TRUE(prepared.has_value());
    EXPECT_FALSE(prepared->ok());
    std::optional<ServiceResult<std::string>> minutes;
    model->makeMinutes(1, {}, [&](ServiceResult<std::string> result) { minutes = result; });
    ASSERT_TRUE(minutes.has_value());
    EXPECT_FALSE(minutes->ok());
}

TEST_F(RecorderModelBrowsingTests, MinutesWhileUnreachableAreAskedForLater) {
    libraryName = "書斎の Mac";
    cycle();
    std::optional<ServiceResult<std::string>> result;
    model->makeMinutes(5, {}, [&](ServiceResult<std::string> r) { result = r; });
    ASSERT_TRUE(result && result->ok());
    // An empty text with an ok result means "asked for, not here yet". The caller gets its answer
    // at once and the queued command stays behind to be sent later.
    EXPECT_EQ(*result->value, "");
    EXPECT_EQ(
        model->browser().notice(),
        "書斎の Mac につながったら、議事録を作るよう頼みます。できたらこのコンピュータに届きます");
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(commands(), 0).kind, Kind::minutes);
    EXPECT_EQ(quillmere::testing::item(commands(), 0).text, std::nullopt);
}

TEST_F(RecorderModelBrowsingTests, MinutesOfTwoEnginesReportHalfwayAndEndWhenBothArrived) {
    auto& store = *model->sender()->store;
    const auto id = testing::addConversation(store, {});
    // The engines to wait for follow from the conversation's lines: one line each from "apple" and
    // "whisper" makes two sets of minutes to expect. The old minutes stored for "apple" are the
    // state against which news is measured.
    testing::addLine(store, id, "apple", 0, 1, "こんにちは");
    testing::addLine(store, id, "whisper", 0, 1, "こんにちは");
    store.updateMinutes(id, "apple", "# 古い議事録");
    reachable = true;
    cycle();

    std::vector<double> progress;
    std::optional<ServiceResult<std::string>> result;
    model->makeMinutes(
        id, [&](double fraction) { progress.push_back(fraction); },
        [&](ServiceResult<std::string> r) { result = r; });
    // Read after the request has started, so that the later comparison counts only the redraw
    // caused by arriving minutes.
    const int revision = model->browser().detailRevision();
    // Five seconds is one step of the model's polling; the pump then lets the due check run and
    // deliver its callbacks.
    const auto wait = [&] {
        harness.bootClock->advance(std::chrono::seconds(5));
        harness.main->pump();
    };
    wait();
    // The same text made again is no news.
    store.updateMinutes(id, "apple", "# 古い議事録");
    wait();
    EXPECT_TRUE(progress.empty());

    store.updateMinutes(id, "apple", "# 新しい議事録");
    wait();
    // One of two engines has delivered new text, so the fraction is 1 / 2 = 0.5. The detail view
    // is already refreshed at this point, though the request is still open.
    EXPECT_EQ(progress, std::vector<double>{0.5});
    EXPECT_EQ(model->browser().detailRevision(), revision + 1);
    EXPECT_FALSE(result.has_value());

    store.updateMinutes(id, "whisper", "# 議事録 2");
    wait();
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    ASSERT_TRUE(result && result->ok());
    // The answer is the text the store now gives for the conversation, not the last engine's text
    // taken by itself.
    EXPECT_EQ(*result->value, store.conversation(id)->minutes.value_or(""));
    EXPECT_FALSE(result->value->empty());
}

TEST_F(RecorderModelBrowsingTests, MinutesOfAConversationWithoutEnginesTimeOutAfterHalfAnHour) {
    // Without lines there is no engine to wait for, so the request cannot complete by counting
    // arrivals and only the time limit ends it.
    const auto id = testing::addConversation(*model->sender()->store, {});
    reachable = true;
    cycle();
    std::optional<ServiceResult<std::string>> result;
    model->makeMinutes(id, {}, [&](ServiceResult<std::string> r) { result = r; });
    // 359 steps of 5 seconds make 1795 seconds, just short of the limit; the single step below
    // reaches 1800, which is half an hour. Pumping after each step gives every check its turn.
    for (int i = 0; i < 359; ++i) {
        harness.bootClock->advance(std::chrono::seconds(5));
        harness.main->pump();
    }
    EXPECT_FALSE(result.has_value());
    harness.bootClock->advance(std::chrono::seconds(5));
    harness.main->pump();
    // Running out of time is not an error: the result is ok with an empty text, and the notice
    // tells the user that the minutes can still arrive.
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(*result->value, "");
    EXPECT_EQ(model->browser().notice(),
              "議事録がまだ全部届きません。Quillmere が作り終わると届きます");
}

TEST_F(RecorderModelBrowsingTests, FixedAnswersNameTheLibrary) {
    libraryName = "書斎の Mac";
    cycle();
    // No reason means that minutes can be asked for, even though `reachable` is still false here.
    EXPECT_EQ(model->minutesUnavailableReason(), std::nullopt);
    // A position of 0 means the note starts with this text; the rest of the wording is left open.
    EXPECT_EQ(model->minutesNote().find("議事録は 書斎の Mac が"), 0u);
    EXPECT_EQ(model->emptyListHint(),
              "まだ会話が届いていません。書斎の Mac の設定「ほかの機器」で、このコンピュータ"
              "の「会話を見られる」をオンにすると届きます");
    EXPECT_TRUE(model->emptyListActions().empty());
    EXPECT_TRUE(model->extraMenuItems(Conversation()).empty());
}

}  // namespace
}  // namespace quillmere
