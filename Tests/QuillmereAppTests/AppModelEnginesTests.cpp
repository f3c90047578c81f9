/*
 * Checks how the application model manages its transcription engines: the order they are saved in,
 * downloading and deleting Whisper models, and transcribing older conversations with another
 * engine. Settings are put into the fixture's store before the model is made, and downloads are
 * functions of the test, so no network is used. Requested work waits in the fixture's queues until
 * settle() runs it, which lets a test look at the state both before and after.
 */
#include <gtest/gtest.h>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

/// A measured Whisper run: 60 s of audio transcribed in `seconds`.
void measureWhisper(TestLibrary& library, double seconds) {
    // Each call adds a new recording and hangs the measured run on its conversation, so the speed
    // comes from stored rows and not from a value handed to the model.
    auto ids = library.addRecording();
    library.db().execute(
        "INSERT INTO transcripts (conversation_id, engine, raw_text, display_text, "
        "process_seconds, created_at) VALUES (?, 'whisper', 'a', 'a', ?, 0)",
        ids.conversationID, seconds);
    // Speed is measured against the transcript's speech: one line of the whole minute.
    library.db().execute("INSERT INTO segments (conversation_id, engine, start, end, raw_text, "
                         "text) VALUES (?, 'whisper', 0, 60, 'a', 'a')",
                         ids.conversationID);
}

TEST(AppModelEnginesTests, SetEngineOrdersTheListFastestFirstAndSavesAndWakes) {
    struct Case {
        const char* name;
        std::vector<std::string> engines;
        std::optional<double> whisperSeconds;  // measured run of 60 s of audio
        std::string id;
        bool on;
        std::vector<std::string> expected;
    };
    // The measured cases lie on either side of real time: 60 s of audio in 1 s is 60 times as fast
    // and goes ahead of apple, while 120 s is half as fast and goes behind it. Unmeasured whisper
    // also stays behind apple, and an id outside the catalogue goes last even if it was stored
    // first.
    const Case cases[] = {
        {"whisper on, no measurement",
         {"apple"},
         std::nullopt,
         "whisper",
         true,
         {"apple", "whisper"}},
        {"whisper measured faster", {"apple"}, 1.0, "whisper", true, {"whisper", "apple"}},
        {"whisper measured slower", {"apple"}, 120.0, "whisper", true, {"apple", "whisper"}},
        {"apple off", {"apple", "whisper"}, std::nullopt, "apple", false, {"whisper"}},
        {"twice on keeps one",
         {"apple", "whisper"},
         std::nullopt,
         "whisper",
         true,
         {"apple", "whisper"}},
        {"unknown goes last", {"apple"}, std::nullopt, "zzz", true, {"apple", "zzz"}},
        {"unknown stays after catalogue",
         {"zzz", "apple"},
         std::nullopt,
         "whisper",
         true,
         {"apple", "whisper", "zzz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture f;
        // The starting list is saved before make(), so the model begins with it instead of the
        // default engines.
        auto stored = AppSettings();
        stored.engines = c.engines;
        f.library.store().saveSettings(stored);
        if (c.whisperSeconds)
            measureWhisper(f.library, *c.whisperSeconds);
        auto& model = f.make();
        model.refreshEngines();
        // The count is taken after start-up and refresh, so a kick from either of them is not
        // credited to setEngine.
        auto kicks = f.pipeline->kicks;

        model.setEngine(c.id, c.on);
        f.settle();
        // The list is checked in the model and in the store, since a change kept only in memory
        // would be lost at the next start. The one extra kick is expected even where the list
        // stays the same, as in "twice on keeps one".
        EXPECT_EQ(model.settings().engines, c.expected);
        EXPECT_EQ(f.library.store().loadSettings().engines, c.expected);
        EXPECT_EQ(f.pipeline->kicks, kicks + 1);
    }
}

TEST(AppModelEnginesTests, ALateProgressReportNeverBringsBackAFinishedDownload) {
    AppModelFixture f;
    std::function<void(double)> report;
    f.environment.models.download = [&](const AppPaths&, const std::string&,
                                        const std::function<void(double)>& progress) {
        // The callback is copied out because the parameter is only a reference. The copy lets the
        // test report progress after the download has returned.
        report = progress;
        progress(0.5);
    };
    auto& model = f.make();
    model.downloadWhisper("large-v3-v20240930_turbo");
    // The download is still waiting in the background queue, so its entry exists at 0 and the 0.5
    // has not been reported yet.
    EXPECT_EQ(model.downloading().at("large-v3-v20240930_turbo"), 0);
    model.downloadWhisper("large-v3-v20240930_turbo");  // one per variant
    // The second request for the same variant queued no second job.
    ASSERT_EQ(f.background.size(), 1u);

    // Runs the download and its completion: the entry goes away, the variant becomes the chosen
    // one and whisper joins the engines.
    f.settle();
    EXPECT_TRUE(model.downloading().empty());
    EXPECT_EQ(model.settings().whisperVariant, "large-v3-v20240930_turbo");
    EXPECT_EQ(model.settings().engines, (std::vector<std::string>{"apple", "whisper"}));
    EXPECT_EQ(model.browser().notice(),
              "Whisper のモデルを入れました。これから取り込む会話はシステムの音声認識と Whisper "
              "の両方で起こします");

    // If a report simply stored its value, this one would create the entry again and the download
    // would seem to run forever.
    report(0.9);  // arrives after the end
    f.settle();
    EXPECT_TRUE(model.downloading().empty());
}

TEST(AppModelEnginesTests, AFailedDownloadShowsTheErrorAndChangesNoSetting) {
    AppModelFixture f;
    f.environment.models.download = [](const AppPaths&, const std::string&,
                                       const std::function<void(double)>&) {
        // Thrown inside the background work, so the model has to catch it there and carry its text
        // to the notice, after the fixed introduction.
        throw std::runtime_error("つながりません");
    };
    auto& model = f.make();
    model.downloadWhisper("v");
    f.settle();
    EXPECT_EQ(model.browser().notice(), "モデルをダウンロードできませんでした: つながりません");
    EXPECT_TRUE(model.downloading().empty());
    // Comparing the whole settings with fresh ones covers the engines and the variant at once: a
    // failed download must not switch whisper on.
    EXPECT_EQ(model.settings(), AppSettings());
}

TEST(AppModelEnginesTests, DeletingTheOnlyVariantSwitchesWhisperOffAndClearsTheChoice) {
    AppModelFixture f;
    auto stored = AppSettings();
    stored.engines = {"apple", "whisper"};
    stored.whisperVariant = "v";
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    // The fixture's installedVariant returns nothing, so no other variant can take the place of
    // the deleted one. Both the choice and the engine must go, leaving apple alone.
    model.deleteWhisper("v");
    f.settle();
    EXPECT_EQ(model.settings().engines, std::vector<std::string>{"apple"});
    EXPECT_EQ(model.settings().whisperVariant, "");
    EXPECT_EQ(f.library.store().loadSettings().whisperVariant, "");
}

TEST(AppModelEnginesTests, BackfillNamesTheEngineOrItsIdInTheNotice) {
    struct Case {
        std::string engine;
        std::string expected;
    };
    // An engine in the catalogue is shown by its display name, while an unknown id such as "zzz"
    // appears as it is, so the notice never has an empty name.
    const Case cases[] = {
        {"whisper",
         "3件の会話を Whisper large-v3 turbo で起こします（新しく取り込んだ会話を先に処理します）"},
        {"zzz", "3件の会話を zzz で起こします（新しく取り込んだ会話を先に処理します）"},
    };
    for (const auto& c : cases) {
        AppModelFixture f;
        // This is the number the pipeline reports back, and it is the 3 that the notice must show.
        f.pipeline->backfillCount = 3;
        auto& model = f.make();
        model.backfill(c.engine);
        f.settle();
        EXPECT_EQ(model.browser().notice(), c.expected);
    }
}

}  // namespace
}  // namespace quillmere::testing
