/*
 * Exercises the services AppModel offers around the library: links from outside, retrying a failed
 * conversation, the trash, purging with its audio files, and the state of audio and of the model
 * server. Most tests store rows first, call make, run one action and read the result from the
 * browser, the store or the disk. Link tests also settle the queued tasks before they look, while
 * the trash and purge tests read straight after the call. The last test leaves AppModel out and
 * asks the pipeline adapter directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "AppModelFixture.hpp"
#include "QuillmereApp/PipelineService.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

TEST(AppModelServiceTests, HandleURLReadsSearchAndOpenLinks) {
    struct Case {
        std::string url;  // "{id}" stands for the listed conversation's id
        bool narrowFirst;
        std::optional<std::string> query;  // the browser's query afterwards, when it changed
        bool opens;
        std::optional<double> time;
        bool filtersReset;
    };
    // A bad time does not stop a link from opening: abc, nan and inf give no seek, and neither
    // does %2075, which decodes to a space followed by 75. Of two q parameters the first counts,
    // and a search link without q searches for the empty text.
    const Case cases[] = {
        {"quillmere://open/{id}?t=75.5", true, std::nullopt, true, 75.5, true},
        {"quillmere://open/{id}?t=75.5", false, std::nullopt, true, 75.5, false},
        {"quillmere://open/{id}", false, std::nullopt, true, std::nullopt, false},
        {"quillmere://open/{id}?t=abc", false, std::nullopt, true, std::nullopt, false},
        {"quillmere://open/{id}?t=nan", false, std::nullopt, true, std::nullopt, false},
        {"quillmere://open/{id}?t=inf", false, std::nullopt, true, std::nullopt, false},
        {"quillmere://open/{id}?t=%2075", false, std::nullopt, true, std::nullopt, false},
        {"quillmere://open/x1", true, std::nullopt, false, std::nullopt, false},
        {"quillmere://settings", true, std::nullopt, false, std::nullopt, false},
        {"other://search?q=a", false, std::nullopt, false, std::nullopt, false},
        {"quillmere://search?q=%E4%BC%9A%E8%AD%B0&q=%E4%BA%88%E7%AE%97", false, "会議", false,
         std::nullopt, false},
        {"quillmere://search", false, "", false, std::nullopt, false},
    };
    // A new fixture for each case keeps selection, filters and pending seek from leaking into the
    // next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        AppModelFixture f;
        auto ids = f.library.addRecording();
        auto& model = f.make();
        auto& browser = model.browser();
        // Leaves the query empty, which is why a case that changes nothing is expected to read
        // back as an empty query below.
        browser.setQuery("前の");
        browser.setQuery("");
        // Sets a source filter that matches no recording, so that opening a link has to lift it
        // before the conversation can be listed.
        if (c.narrowFirst)
            browser.setSelectedSources({"どこか"});
        // Works on a copy, since the table is const and the ID is known only once the recording
        // has been stored.
        auto url = c.url;
        if (auto at = url.find("{id}"); at != std::string::npos)
            url.replace(at, 4, std::to_string(ids.conversationID));

        model.handle(url);
        f.settle();
        EXPECT_EQ(browser.query(), c.query.value_or(""));
        EXPECT_EQ(browser.selection(),
                  c.opens ? std::optional<std::int64_t>(ids.conversationID) : std::nullopt);
        if (c.time)
            EXPECT_EQ(browser.pendingSeek(),
                      (ConversationBrowser::PendingSeek{ids.conversationID, *c.time}));
        else
            EXPECT_FALSE(browser.pendingSeek());
        // The filters are empty either because the link reset them or because none were set. The
        // first case narrows and resets; the second does neither and is empty as well; open/x1
        // narrows and must keep its filter.
        EXPECT_EQ(browser.selectedSources().empty(), c.filtersReset || !c.narrowFirst);
    }
}

TEST(AppModelServiceTests, ALinkToAConversationThatIsNotThereSaysSoAndKeepsWhatIsOpen) {
    AppModelFixture f;
    const auto shown = f.library.addRecording();
    const auto trashed = f.library.addRecording();
    auto& model = f.make();
    auto& browser = model.browser();
    // Moved to the trash through the model, so the row still exists and the link can be told apart
    // from one to an unknown number.
    model.delete_(trashed.conversationID);
    browser.setSelectedSources({"どこか"});
    browser.open(shown.conversationID, std::nullopt);
    f.settle();
    ASSERT_EQ(browser.selection(), shown.conversationID);

    struct Case {
        std::string url, notice;
    };
    // Number 999 was not stored, so its notice says it is not in the library; the trashed one is
    // found and its notice tells how to get it back. Both texts repeat the number from the link.
    const Case cases[] = {
        {"quillmere://open/999?t=5", "リンクの会話（999番）はこのライブラリにありません。消されたか"
                                     "、ほかのライブラリの会話です"},
        {"quillmere://open/" + std::to_string(trashed.conversationID),
         "リンクの会話（" + std::to_string(trashed.conversationID) +
             "番）はゴミ箱にあります。ゴミ箱から戻すと開けます"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Cleared so that the second case cannot pass on the first one's text.
        browser.setNotice(std::nullopt);
        model.handle(c.url);
        f.settle();
        EXPECT_EQ(browser.notice(), c.notice);
        // The open conversation, its player and the user's filters stay as they were.
        EXPECT_EQ(browser.selection(), shown.conversationID);
        EXPECT_FALSE(browser.pendingSeek());
        EXPECT_EQ(browser.selectedSources(), std::set<std::string>{"どこか"});
    }
}

TEST(AppModelServiceTests, AFailedConversationIsTriedAgainFromItsFailureLine) {
    AppModelFixture f;
    const auto failed = f.library.addRecording();
    // Set before make, so the model starts with the failure already in the library.
    f.library.store().setError(failed.recordingID, "言語データが入っていません");
    auto& model = f.make();
    const auto conversation = f.library.store().conversation(failed.conversationID);
    ASSERT_TRUE(conversation);
    auto actions = model.failureActions(*conversation);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].title, "やり直す");
    const auto kicks = f.pipeline->kicks;
    actions[0].action();
    f.settle();
    EXPECT_FALSE(f.library.store().recording(failed.recordingID)->error);
    // Asks for at least one more wake-up, not for an exact number.
    EXPECT_GT(f.pipeline->kicks, kicks);
}

// The counts are read without settling, so both calls have to bring trashCount up to date before
// they return.
TEST(AppModelServiceTests, DeletingMovesToTheTrashAndRestoringBringsItBack) {
    AppModelFixture f;
    auto ids = f.library.addRecording();
    auto& model = f.make();
    model.delete_(ids.conversationID);
    EXPECT_EQ(model.trashCount(), 1);
    model.restore(ids.conversationID);
    EXPECT_EQ(model.trashCount(), 0);
}

TEST(AppModelServiceTests, PurgeRemovesARegularFileInsideTheAudioFolder) {
    AppModelFixture f;
    auto inside = f.library.newRecording();
    // Stored audio paths are relative to the audio folder, so the file on disk is found by joining
    // the two.
    const auto file = f.library.paths().audio() / inside.audioPath;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // purge runs.
    std::ofstream(file) << "x";
    auto ids = f.library.addRecording(inside);
    auto& model = f.make();

    model.purge(ids.conversationID);
    EXPECT_FALSE(std::filesystem::exists(file));
    // An empty notice means that no file was counted as left behind.
    EXPECT_FALSE(model.browser().notice());
    EXPECT_FALSE(f.library.store().conversation(ids.conversationID));
}

TEST(AppModelServiceTests, PurgeLeavesFilesOutsideTheAudioFolderAndCountsThem) {
    // Stored paths may come from other devices; each of these would reach a file that is not
    // the library's own audio.
    enum class Shape { parentStep, linkedFolder, linkedFile };
    for (auto shape : {Shape::parentStep, Shape::linkedFolder, Shape::linkedFile}) {
        // An enum class cannot be streamed, so the trace shows its number: 0 for parentStep, 1 for
        // linkedFolder and 2 for linkedFile.
        SCOPED_TRACE(static_cast<int>(shape));
        AppModelFixture f;
        // A folder apart from the library's root, which the two link shapes point into.
        TempDir outside;
        auto recording = f.library.newRecording();
        const auto audio = f.library.paths().audio();
        std::filesystem::path victim;
        switch (shape) {
        case Shape::parentStep:
            victim = f.library.root() / "keep.m4a";
            // One step up from the audio folder is the data root, so this path names keep.m4a
            // beside the folder, still in the library but not among its audio.
            recording.audioPath = "../keep.m4a";
            break;
        case Shape::linkedFolder:
            victim = outside / "keep.m4a";
            // The path has no parent step and looks as if it stayed inside, yet following the link
            // leads to the outside folder.
            std::filesystem::create_directory_symlink(outside.path(), audio / "linked");
            recording.audioPath = "linked/keep.m4a";
            break;
        case Shape::linkedFile:
            // Here the victim is the link itself, which must stay along with the file it points
            // to.
            victim = audio / "link.m4a";
            std::filesystem::create_symlink(outside / "target.m4a", victim);
            std::ofstream(outside / "target.m4a") << "x";
            recording.audioPath = "link.m4a";
            break;
        }
        // The linkedFile case has written its target already; the other two still need the file
        // itself.
        if (shape != Shape::linkedFile)
            std::ofstream(victim) << "x";
        auto ids = f.library.addRecording(recording);
        auto& model = f.make();

        model.purge(ids.conversationID);
        // symlink_status does not follow links, so for linkedFile this asks whether the link is
        // still there, not its target.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
        // Checks the file in the outside folder for both link shapes. With parentStep nothing was
        // put there, so the second half lets that case through.
        EXPECT_TRUE(std::filesystem::exists(
                        outside / (shape == Shape::linkedFile ? "target.m4a" : "keep.m4a")) ||
                    shape == Shape::parentStep);
        EXPECT_EQ(model.browser().notice(), "音声ファイル 1件を消せませんでした");
        // The conversation goes even though its file stays; the notice with its count is what
        // tells the user about the leftover.
        EXPECT_FALSE(f.library.store().conversation(ids.conversationID));
    }
}

TEST(AppModelServiceTests, AudioStatusAnswersFromTheLibrary) {
    AppModelFixture f;
    auto& model = f.make();
    // An ID that is not in the library gets a reason to show rather than an exception.
    EXPECT_EQ(model.audioStatus(12345), AudioStatus::unavailable("音声がありません"));
    EXPECT_TRUE(model.canEdit());
    EXPECT_EQ(quillmere::testing::item(model.extraMenuItems(Conversation{}), 0).title,
              "文字起こしをやり直す");
}

/// The summary cannot be made without a model server: the reason names the file of this data
/// root where the server's address is written, whether none is written or it does not answer.
TEST(PipelineAdapterTests, AMissingModelServerIsToldWithTheFileItsAddressGoesIn) {
    ScopedEnv noAddress("QUILLMERE_LM_ADDRESS", nullptr);
    ScopedEnv noModel("QUILLMERE_LM_MODEL", nullptr);
    TestLibrary library;
    // Worked out from the same store the adapter gets, so the reason has to name the file of this
    // data root.
    const auto file = LocalLanguageModel::Settings::file(library.store().paths);
    PipelineAdapter adapter(library.shared());
    // The order counts: the first round runs without the file, and the second writes it and finds
    // a server that does not answer.
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written);
        if (written)
            // A loopback port nobody listens on: the server does not answer.
            std::ofstream(file) << R"({"address": "http://127.0.0.1:9", "probeTimeoutSeconds": 1})";
        const auto reason = adapter.minutesUnavailableReason();
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find(file.string()), std::string::npos) << *reason;
    }
}

}  // namespace
}  // namespace quillmere::testing
