// Upgrading an older build's library before an application opens it.

#include <QApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/Database.hpp"
#include "QuillmereCore/Schema.hpp"
#include "QuillmereCore/SearchIndex.hpp"
#include "QuillmereUI/LibraryUpgrade.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// A library at schema version 7 with one conversation and one indexed line.
void writeVersionSeven(const fs::path& file) {
    Database db(file);
    for (std::size_t block = 0; block < 7; ++block)
        db.exec(Schema::blocks[block]);
    db.exec("PRAGMA user_version = 7;"
            "INSERT INTO conversations (id, started_at, ended_at, created_at, updated_at) "
            "VALUES (4, 0, 1, 0, 0);"
            "INSERT INTO search_index (rowid, text, kind, conversation_id, segment_id, engine) "
            "VALUES (1, '古い形の行', 'segment', 4, 1, 'apple');");
}

TEST(LibraryUpgradeTests, AnOlderLibraryIsCurrentAfterwardsAndAMissingOneIsNotMade) {
    TempDir dir("quillmere-upgrade");
    const fs::path file = dir / "quillmere.sqlite";
    writeVersionSeven(file);
    ASSERT_TRUE(Schema::isBehind(file));

    EXPECT_TRUE(LibraryUpgrade::run(file));
    EXPECT_FALSE(Schema::isBehind(file));
    Database db(file, true);
    EXPECT_EQ(db.integers("SELECT rowid FROM search_index"),
              std::vector<std::int64_t>{SearchIndex::firstRow(4) + SearchIndex::firstLineSlot});

    EXPECT_TRUE(LibraryUpgrade::run(dir / "missing" / "quillmere.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // Not a library at all: left alone for the application's open to report.
    std::ofstream(dir / "broken.sqlite") << "not a database";
    LibraryUpgrade::run(dir / "broken.sqlite");
    std::ifstream broken(dir / "broken.sqlite");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(broken), {}), "not a database");
}

/// Upgrade work that reports `first`, holds until `release` and then ends, setting `ended`.
LibraryUpgrade::Work heldWork(double first, const std::atomic<bool>& release, bool& ended) {
    return [first, &release, &ended](const std::function<void(double)>& progress) {
        progress(first);
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        progress(1.0);
        ended = true;
    };
}

TEST(LibraryUpgradeTests, ALongUpgradeShowsHowFarItHasComeUntilItEnds) {
    std::atomic<bool> release{false};
    int shownValue = -1;
    bool shown = false;
    QTimer::singleShot(150, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<QProgressDialog*>(widget); window && window->isVisible()) {
                shown = true;
                shownValue = window->value();
            }
        release = true;
    });
    bool ended = false;
    EXPECT_TRUE(LibraryUpgrade::runWithWindow(heldWork(0.4, release, ended), 0));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(shown);
    EXPECT_EQ(shownValue, 400);
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<QProgressDialog*>(widget), nullptr);
}

TEST(LibraryUpgradeTests, AQuitAskedForWhileUpgradingWaitsForTheEndAndIsPassedOn) {
    std::atomic<bool> release{false};
    QTimer::singleShot(50, [] { QCoreApplication::exit(0); });
    // Timers still fire after the request: the window is still drawn.
    QTimer::singleShot(150, [&] { release = true; });
    bool ended = false;
    EXPECT_FALSE(LibraryUpgrade::runWithWindow(heldWork(0.0, release, ended), 0));
    EXPECT_TRUE(ended);

    // Qt keeps the request until an application loop ends; one short run clears it for the
    // tests that follow.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    QEventLoop after;
    bool ran = false;
    QTimer::singleShot(0, [&] {
        ran = true;
        after.quit();
    });
    after.exec();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quillmere::testing
