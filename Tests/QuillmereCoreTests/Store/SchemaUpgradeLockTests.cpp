// Openers of a library while another connection upgrades it.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/Store/Schema.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto deadline = std::chrono::seconds(20);

std::int64_t userVersion(Database& db) {
    return quillmere::testing::item(db.query("PRAGMA user_version"), 0)
        .int_("user_version")
        .value_or(-1);
}

/// A library an older build wrote: version 7, one conversation with one indexed line.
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

/// An upgrade on a thread of its own that stops at its first progress report, inside its open
/// transaction, until the test lets it go on.
class HeldUpgrade {
public:
    explicit HeldUpgrade(const fs::path& file, bool fail = false)
        : thread_([this, file, fail] {
              try {
                  Database db(file);
                  Schema::migrate(db, [&](double) {
                      std::unique_lock lock(mutex_);
                      if (!held_) {
                          held_ = true;
                          changed_.notify_all();
                          changed_.wait(lock, [&] { return released_; });
                          if (fail)
                              throw std::runtime_error("cut short");
                      }
                  });
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    ~HeldUpgrade() {
        release();
        thread_.join();
    }

    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    /// Waits for the end; true when the upgrade threw.
    bool finishAndFailed() {
        release();
        thread_.join();
        thread_ = std::thread([] {});
        return failure_ != nullptr;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

TEST(SchemaUpgradeLockTests, ASecondOpenerDuringAHeldUpgradeGetsTheUpgradesWordsNotABusyError) {
    TempDir dir("quillmere-upgrade-lock");
    const AppPaths paths(dir.path());
    paths.createDirectories();
    writeVersionSeven(paths.database());
    HeldUpgrade upgrade(paths.database());
    ASSERT_TRUE(upgrade.waitUntilHeld());
    EXPECT_TRUE(fs::exists(Schema::upgradeLockFile(paths.database())));

    Database second(paths.database());
    const auto started = std::chrono::steady_clock::now();
    try {
        Schema::migrate(second, {}, std::chrono::milliseconds(300));
        ADD_FAILURE() << "the upgrade did not hold the second opener back";
    } catch (const DBError& error) {
        EXPECT_EQ(error.kind(), DBError::Kind::upgrading);
        EXPECT_EQ(error.description(), "ライブラリを更新しています。終わるまでお待ちください");
        EXPECT_STREQ(error.what(), error.description().c_str());
        EXPECT_NE(error.code() & 0xff, SQLITE_BUSY);
    }
    // It waited as long as it was told to, not SQLite's own busy time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // Nothing of the upgrade was taken: the library still reads as the old build wrote it.
    EXPECT_EQ(userVersion(second), 7);

    // A store opened meanwhile waits for the upgrade to end and then finds it done.
    std::atomic<bool> opened{false};
    std::exception_ptr storeFailure;
    std::thread store([&] {
        try {
            Store library(paths);
            opened = userVersion(library.db) == Schema::version;
        } catch (...) {
            storeFailure = std::current_exception();
        }
    });
    EXPECT_FALSE(upgrade.finishAndFailed());
    store.join();
    EXPECT_FALSE(storeFailure);
    EXPECT_TRUE(opened);
    EXPECT_EQ(userVersion(second), Schema::version);
    // Current now: no lock is left beside the library for later openers.
    EXPECT_FALSE(fs::exists(Schema::upgradeLockFile(paths.database())));
}

TEST(SchemaUpgradeLockTests, AWaitingOpenerHearsTheOtherUpgradesProgressAndEndsCurrent) {
    TempDir dir("quillmere-upgrade-lock");
    const fs::path file = dir / "quillmere.sqlite";
    writeVersionSeven(file);
    HeldUpgrade upgrade(file);
    ASSERT_TRUE(upgrade.waitUntilHeld());

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> heard;
    std::exception_ptr waitFailure;
    std::thread waiter([&] {
        try {
            Database db(file);
            Schema::migrate(
                db,
                [&](double done) {
                    std::lock_guard lock(mutex);
                    heard.push_back(done);
                    changed.notify_all();
                },
                deadline);
        } catch (...) {
            waitFailure = std::current_exception();
        }
    });
    {
        // The held upgrade reported its share before it stopped: the waiter hears it.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, deadline, [&] { return !heard.empty(); }));
    }
    EXPECT_FALSE(upgrade.finishAndFailed());
    waiter.join();
    EXPECT_FALSE(waitFailure);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), 1.0);
    Database db(file, true);
    EXPECT_EQ(userVersion(db), Schema::version);
}

TEST(SchemaUpgradeLockTests, AfterAFailedUpgradeTheNextOpenerRunsItItself) {
    TempDir dir("quillmere-upgrade-lock");
    const fs::path file = dir / "quillmere.sqlite";
    writeVersionSeven(file);
    HeldUpgrade upgrade(file, true);
    ASSERT_TRUE(upgrade.waitUntilHeld());
    EXPECT_TRUE(upgrade.finishAndFailed());
    {
        Database db(file, true);
        EXPECT_EQ(userVersion(db), 7);
    }
    Database db(file);
    Schema::migrate(db, {}, std::chrono::milliseconds(0));
    EXPECT_EQ(userVersion(db), Schema::version);
    EXPECT_FALSE(fs::exists(Schema::upgradeLockFile(file)));
}

}  // namespace
