/*
 * Checks how an AppModel comes up and treats its settings when the library opens, cannot be
 * opened, or fails on a settings read or write. Stored data and replaced environment functions are
 * put in place before make(), because the model reads the library and its settings while it is
 * being created. Injected exceptions must not escape: they end as startupError(), as a browser
 * notice, or as default settings.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

TEST(AppModelStartupTests, ALibraryThatCannotOpenSetsTheErrorAndStartsNothing) {
    AppModelFixture f;
    bool pipelineMade = false;
    int writes = 0;
    f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("データベースを開けません");
    };
    f.environment.makePipeline = [&](std::shared_ptr<Store>) {
        pipelineMade = true;
        return std::static_pointer_cast<PipelineService>(f.pipeline);
    };
    f.environment.writeSettings = [&](Store&, const AppSettings&) { ++writes; };
    auto& model = f.make();

    EXPECT_EQ(model.startupError(), "データベースを開けません");
    EXPECT_FALSE(model.store());
    EXPECT_FALSE(model.pipeline());
    EXPECT_FALSE(model.watcher());
    EXPECT_FALSE(model.recording());
    EXPECT_FALSE(pipelineMade);
    EXPECT_EQ(f.pipeline->kicks, 0);
    EXPECT_EQ(model.settings(), AppSettings());
    EXPECT_TRUE(model.browser().conversations().empty());
    EXPECT_FALSE(model.canEdit());
    EXPECT_EQ(model.audioStatus(1), AudioStatus::unavailable("音声がありません"));

    // Without a store an edit still changes the settings in memory, while the save that follows
    // must not reach writeSettings, so the count stays 0.
    model.editSettings([](AppSettings& s) { s.autoSummary = false; });
    model.saveSettings();
    f.settle();
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(model.settings().autoSummary);
}

TEST(AppModelStartupTests, AnOpenLibraryStartsWithItsSettingsListsAndOneWakeUp) {
    AppModelFixture f;
    auto stored = AppSettings();
    stored.engines = {"apple", "whisper"};
    // Settings and recording are stored ahead of make(), which loads them: this recording becomes
    // the single job counted below.
    f.library.store().saveSettings(stored);
    f.library.addRecording();
    auto& model = f.make();

    EXPECT_FALSE(model.startupError());
    EXPECT_TRUE(model.store() && model.pipeline() && model.watcher());
    EXPECT_EQ(model.settings().engines, stored.engines);
    EXPECT_EQ(model.jobs().size(), 1u);
    EXPECT_EQ(model.settingsPage(), SettingsPage::general);
    EXPECT_EQ(model.serverState(), "止まっています");
    EXPECT_EQ(model.tailnetState(), "止まっています");
    EXPECT_EQ(model.p2pState(), "止まっています");
    EXPECT_EQ(f.pipeline->kicks, 1);
    EXPECT_EQ(model.browser().service().get(), &model);
}

TEST(AppModelStartupTests, AnEqualSettingsValueIsStoredSilentlyAnEditInPlaceAlwaysAnnounces) {
    AppModelFixture f;
    auto& model = f.make();
    int changes = 0;
    QObject::connect(&model, &AppModel::settingsChanged, [&] { ++changes; });
    // setSettings compares with the value it holds and stays silent when nothing differs.
    // editSettings announces after running its function, even an empty one, so the count reaches 1
    // only at the second call.
    model.setSettings(model.settings());
    EXPECT_EQ(changes, 0);
    model.editSettings([](AppSettings&) {});
    EXPECT_EQ(changes, 1);
}

TEST(AppModelStartupTests, AFailedSettingsWriteIsShownAndTheSettingsStillApply) {
    AppModelFixture f;
    f.environment.writeSettings = [](Store&, const AppSettings&) {
        throw std::runtime_error("disk I/O error");
    };
    auto& model = f.make();
    model.editSettings([](AppSettings& s) { s.expireDays = 7; });
    model.saveSettings();
    ASSERT_TRUE(model.browser().notice());
    // rfind with position 0 tests for a prefix and leaves the wording of the cause after it open.
    EXPECT_EQ(model.browser().notice()->rfind("設定を保存できませんでした: ", 0), 0u)
        << *model.browser().notice();
    EXPECT_EQ(model.settings().expireDays, 7);
}

TEST(AppModelStartupTests, AfterAFailedSettingsReadTheFirstSaveKeepsStoredKeys) {
    AppModelFixture f;
    auto stored = AppSettings();
    stored.engines = {"whisper"};
    stored.serverPort = 9000;
    f.library.store().saveSettings(stored);
    int reads = 0;
    f.environment.readSettings = [&](Store& store) {
        // Read 1 happens in make() and fails, which leaves the defaults in memory; read 2 is made
        // by the save and succeeds.
        if (++reads == 1)
            throw std::runtime_error("database is locked");
        std::map<std::string, std::string> values;
        for (const auto& [key, value] : stored.encoded())
            values[key] = value;
        (void)store;
        return values;
    };
    auto& model = f.make();
    EXPECT_EQ(model.settings(), AppSettings());

    // The save has to lay this edit over what the second read returns. Writing the defaults from
    // memory would lose the stored engine and port; merged, the library holds whisper, 9000 and 7.
    model.editSettings([](AppSettings& s) { s.expireDays = 7; });
    model.saveSettings();
    EXPECT_EQ(reads, 2);
    auto saved = f.library.store().loadSettings();
    EXPECT_EQ(saved.engines, std::vector<std::string>{"whisper"});
    EXPECT_EQ(saved.serverPort, 9000);
    EXPECT_EQ(saved.expireDays, 7);
    EXPECT_EQ(model.settings(), saved);
}

TEST(AppModelStartupTests, WhileTheSettingsStayUnreadableNothingIsWrittenAndTheFailureShows) {
    AppModelFixture f;
    auto stored = AppSettings();
    stored.serverPort = 9000;
    f.library.store().saveSettings(stored);
    f.environment.readSettings = [](Store&) -> std::map<std::string, std::string> {
        throw std::runtime_error("database is locked");
    };
    auto& model = f.make();
    // The save reads again and that read throws too, so the stored keys are still unknown; writing
    // now could put a default over port 9000.
    model.saveSettings();
    EXPECT_EQ(f.library.store().loadSettings().serverPort, 9000);
    ASSERT_TRUE(model.browser().notice());
    EXPECT_EQ(model.browser().notice()->rfind("設定を保存できませんでした: ", 0), 0u);
}

TEST(AppModelStartupTests, ReloadAllWithoutAStoreKeepsTheLists) {
    AppModelFixture f;
    f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("x");
    };
    auto& model = f.make();
    // A count set by hand shows whether reloadAll touches the lists: with no store to read from,
    // it must leave the 4 alone.
    model.setTrashCount(4);
    model.reloadAll();
    EXPECT_EQ(model.trashCount(), 4);
}

}  // namespace
}  // namespace quillmere::testing
