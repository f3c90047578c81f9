// Upgrading an older build's library before an application opens it.

#include <QApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Schema.hpp"
#include "QuillmereUI/LibraryUpgrade.hpp"
#include "Support/QtWait.hpp"
#include "Support/TempDir.hpp"
#include "Support/WaitUntil.hpp"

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

/// The upgrade window while one is shown.
QProgressDialog* shownWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QProgressDialog*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

TEST(LibraryUpgradeTests, ALongUpgradeShowsHowFarItHasComeUntilItEnds) {
    std::atomic<bool> release{false};
    int shownValue = -1;
    bool shown = false;
    // Runs inside the window's own loop: waits there until the window shows what the work
    // reported, then lets the work end.
    QTimer::singleShot(0, [&] {
        shown = pumpEventsUntil([] {
            const QProgressDialog* window = shownWindow();
            return window && window->value() == 400;
        });
        if (const QProgressDialog* window = shownWindow())
            shownValue = window->value();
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
    bool quitAsked = false;
    QTimer::singleShot(0, [&] {
        QCoreApplication::exit(0);
        quitAsked = true;
    });
    // Timers still fire after the request: the window is still drawn. The work is let go only
    // once the window's loop has given way to the quit (no loop runs any more), so the quit is
    // sure to have come while the upgrade still ran.
    bool firedAfterTheLoop = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (quitAsked && QThread::currentThread()->loopLevel() == 0) {
            firedAfterTheLoop = true;
            release = true;
            watch.stop();
        }
    });
    watch.start(5);
    // However the loop fares, the work ends in the end, so the test cannot hang on it.
    std::thread fallback([&] {
        if (!waitUntil([&] { return release.load(); }))
            release = true;
    });
    bool ended = false;
    EXPECT_FALSE(LibraryUpgrade::runWithWindow(heldWork(0.0, release, ended), 0));
    fallback.join();
    watch.stop();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(firedAfterTheLoop);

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
