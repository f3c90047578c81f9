// Pictures of every settings page for a person to look at: written only when
// QUILLMERE_PNG_DIR names a folder.

#include <QApplication>
#include <QListWidget>
#include <QPixmap>

#include <cstdlib>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/SettingsPages.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereAppTests/Settings/RecordingFixture.hpp"
#include "QuillmereCore/Store/AccessLog.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

// Fills a library with varied data, then takes pictures of the pages in two passes: first at the
// window's least size, then at a height of 1500. The data is stored before f.make() creates the
// model, so it is already there when the model starts.
TEST(SettingsSnapshotTests, EveryPageAtTheWindowsSize) {
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    // An empty value counts as unset. The skip also returns from the test, so no folder is created
    // and nothing below runs.
    if (!folder || !*folder)
        GTEST_SKIP() << "QUILLMERE_PNG_DIR is not set";
    std::filesystem::create_directories(folder);

    RecordingFixture f;
    f.installedVariants["large-v3-v20240930_626MB"] = 574'000'000;
    f.encrypted = false;
    f.libraryName = "書斎のデスクトップ";
    // Three recordings with different sources, of which only ボイスメモ is listed in aiSources below,
    // so the pictures have both a listed source and unlisted ones to draw from.
    for (const char* source : {"会議室のデスクトップ", "ボイスメモ", "ファイル"}) {
        auto recording = f.library.newRecording();
        recording.source = source;
        f.library.addRecording(recording);
    }
    f.library.db().execute("UPDATE recordings SET stage = 'done'");
    AppSettings stored;
    stored.engines = {"apple", "whisper"};
    stored.whisperVariant = "large-v3-v20240930_626MB";
    stored.retention = Retention::expire;
    stored.aiEnabled = true;
    stored.aiSources = {"ボイスメモ"};
    f.library.store().saveSettings(stored);
    f.library.store().setSettingValue(LocalRecording::consentKey, "1");
    f.library.store().setSettingValue(LocalRecording::onKey, "1");
    f.library.store().setSettingValue(LocalRecording::systemAudioKey, "1");
    {
        // The enclosing block destroys this log before the model is made.
        AccessLog log(f.library.paths());
        const char* clients[] = {"claude-code", "codex-mcp-client", "cli", "claude-ai"};
        // Entries run from five hours before fixedNow up to fixedNow itself. Odd steps are
        // get_conversation calls without a query, even ones are searches with one: i = 5 gives
        // clients[1] and no query, i = 4 gives clients[0] and a query.
        for (int i = 5; i >= 0; --i)  // oldest first, as the tool writes them
            log.db().execute("INSERT INTO ai_access_log (at, client, tool, query, "
                             "conversation_ids) VALUES (?, ?, ?, ?, '[1,2]')",
                             TestLibrary::fixedNow.secondsSince1970 - 3600.0 * i, clients[i % 4],
                             i % 2 ? "get_conversation" : "search",
                             i % 2 ? std::optional<std::string>() : std::string("予算 会議"));
    }
    // The fixture's default path lies under the test library's root; a fixed one keeps the
    // pictured path the same on each run.
    f.tool = "/opt/Quillmere/Helpers/quillmere";
    auto& model = f.make();
    model.refreshEngines();
    f.speakSilence(11);  // the recording page shows its silence warning

    SettingsWindow window(model, SettingsWindow::builtInPages(f.services));
    window.resize(SettingsWindow::leastWidth, SettingsWindow::leastHeight);
    window.show();
    for (int row = 0; row < window.sidebar()->count(); ++row) {
        window.sidebar()->setCurrentRow(row);
        // Held work must finish before the grab, and processEvents() then lets Qt lay out and
        // paint its results.
        f.drain();
        QApplication::processEvents();
        const auto path = std::filesystem::path(folder) /
                          ("settings-" + std::string(toRaw(window.shownPage())) + ".png");
        EXPECT_TRUE(window.grab().save(QString::fromStdString(path.string())));
    }

    // Each page whole, taller than the window, to see what lies below the fold.
    for (int row = 0; row < window.sidebar()->count(); ++row) {
        window.sidebar()->setCurrentRow(row);
        f.drain();
        window.resize(SettingsWindow::leastWidth, 1500);
        QApplication::processEvents();
        const auto path = std::filesystem::path(folder) /
                          ("settings-" + std::string(toRaw(window.shownPage())) + "-whole.png");
        EXPECT_TRUE(window.grab().save(QString::fromStdString(path.string())));
    }
}

}  // namespace
}  // namespace quillmere::testing
