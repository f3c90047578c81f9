// The program quillmere-recorder as scripts use it: each test runs the built program as a child
// process with a temporary home and data root, and reads its output and exit code.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Store/Schema.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "QuillmereRecorder/FileSending.hpp"
#include "QuillmereSender/ChunkOutbox.hpp"
#include "QuillmereSender/DataRootLock.hpp"
#include "QuillmereSenderTests/LibraryProcess.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

// POSIX leaves this declaration to the program. HeadlessProgram::environment() copies the
// variables from here.
extern char** environ;

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A file that cannot be opened gives an empty string. A log still being written gives what has
// arrived so far, which the upgrade test relies on.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The code is the program's exit code, -2 after a run that exceeded its time, and stays -1 when
// the program could not be started or was ended by a signal.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

/// One run of the program, started at once and waited for by `finish`; a run that outlasts its
/// time is ended by its pid.
class ProgramRun {
public:
    // Output goes to files instead of pipes: a child that prints a lot cannot block on a full pipe
    // while nobody reads, and a test can look at the output during the run.
    ProgramRun(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
               const fs::path& logs) {
        // The process id and a running number keep the names apart, so several runs can share one
        // log folder.
        static int runs = 0;
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++runs);
        outFile_ = logs / ("out-" + tag);
        errFile_ = logs / ("err-" + tag);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is empty, so a program that reads it gets the end at once instead of
        // waiting at a terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string program = QUILLMERE_RECORDER_PROGRAM;
        // The strings in args own the memory that argv points to, so args must not change once the
        // pointers are taken. The first entry is the program itself, and the list ends with a null
        // pointer, as posix_spawn expects.
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn wants pointers to writable characters, so the constant environment is copied
        // first.
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (auto& e : envCopy)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The result is an error number, not -1. After a failure pid_ is set to -1, so finish()
        // waits for nothing and returns the default outcome.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would hold the same pid, and both would try to wait for one child.
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    // A test that leaves early through an ASSERT still waits for its child here, before the
    // fixture removes the temporary folders the child is using.
    ~ProgramRun() { finish(); }

    // The first call waits and stores the outcome; later calls, including the destructor's, return
    // the stored one, because pid_ is -1 by then.
    Outcome finish(std::chrono::seconds limit = 180s) {
        if (pid_ > 0) {
            const auto end = std::chrono::steady_clock::now() + limit;
            int status = 0;
            pid_t done = 0;
            // With WNOHANG waitpid returns 0 while the child is running, so the loop can check the
            // time between polls of 20 ms.
            while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
            // Still 0 means that the time ran out. The second waitpid blocks, but only until the
            // killed child has been collected, so no zombie is left.
            if (done == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                outcome_.code = -2;  // ran out of time
            } else if (WIFEXITED(status)) {
                outcome_.code = WEXITSTATUS(status);
            }
            pid_ = -1;
            // The files are read after the child has ended, so its output is complete.
            outcome_.out = readText(outFile_);
            outcome_.err = readText(errFile_);
        }
        return outcome_;
    }

private:
    pid_t pid_ = -1;
    fs::path outFile_, errFile_;
    Outcome outcome_;
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

/// A temporary home and recorder data root, and runs of the program on them.
class HeadlessProgram : public ::testing::Test {
protected:
    // SetUp makes the home and the log folder but not the data root, so a test can check whether
    // the program created it. The logs lie outside the root and do not disturb that check.
    TempDir dir{"quillmere-headless"};
    fs::path home = dir / "home";
    fs::path root = dir / "root";
    fs::path logs = dir / "logs";

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(logs);
    }

    /// The environment of a run: this process's, without a display, with the temporary home and
    /// `dataRoot` as the recorder's data root.
    std::vector<std::string> environment(const fs::path& dataRoot) const {
        std::vector<std::string> env;
        // The names include the equals sign and must stand at the start of the entry, so "HOME="
        // does not match "XDG_DATA_HOME=". The old entries have to go before the new ones are
        // added: with two of the same name, a lookup usually finds the first, which would be the
        // real home.
        const auto replaced = [](const std::string& entry) {
            for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=",
                                     "QUILLMERE_RECORDER_HOME=", "XDG_DATA_HOME="})
                if (entry.rfind(name, 0) == 0)
                    return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (!replaced(*e))
                env.emplace_back(*e);
        env.push_back("HOME=" + home.string());
        env.push_back("QUILLMERE_RECORDER_HOME=" + dataRoot.string());
        return env;
    }

    // The run is returned while it is still going, so a test can have several at once. run() and
    // runOn() wait for the end instead.
    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& arguments) {
        return std::make_unique<ProgramRun>(arguments, environment(root), logs);
    }
    Outcome run(const std::vector<std::string>& arguments) { return start(arguments)->finish(); }
    Outcome runOn(const fs::path& dataRoot, const std::vector<std::string>& arguments) {
        return ProgramRun(arguments, environment(dataRoot), logs).finish();
    }

    // All these files land in one "audio" folder, which a test can also send as a whole. What it
    // holds then depends on every earlier call in that test.
    fs::path wav(const std::string& name, double seconds) {
        const fs::path file = dir / "audio" / name;
        fs::create_directories(file.parent_path());
        testing::writeWav(file, testing::tone(seconds, 16000), 16000, 1);
        return file;
    }
};

// The texts are parts to look for, not the full output, since that also contains values that
// differ from run to run.
struct CommandCase {
    const char* label;
    std::vector<std::string> arguments;
    int code;
    std::vector<std::string> out;  // parts of standard output
    std::vector<std::string> err;  // parts of standard error
};

// The cases share one data root and run in this order, each in a new process. Exit code 2 stands
// for a command that cannot be carried out as given, with the explanation on standard output; 1
// stands for a failure while carrying it out, reported on standard error.
TEST_F(HeadlessProgram, CommandsOnAFreshDataRootEndWithTheirExitCodes) {
    // The folder holds a text file, so the send-file case shows that files are filtered and not
    // merely that an empty folder is noticed.
    fs::create_directories(dir / "empty-folder");
    std::ofstream(dir / "empty-folder" / "notes.txt") << "no audio here";
    const std::string usage = "quillmere-recorder の開発用の使い方（画面なし）:";
    const std::vector<CommandCase> cases{
        {"help", {"--help"}, 0, {usage, "--pair <本体の受け口>", "--version"}, {}},
        {"version", {"--version"}, 0, {"Quillmere Recorder " + std::string(Product::version)}, {}},
        {"status",
         {"--status"},
         0,
         {"この機器: ", "送り先: まだありません（--pair <Quillmere の受け口> で申し込む）",
          "送り待ち 0件"},
         {}},
        {"feed alone", {"--feed"}, 2, {usage}, {}},
        {"feed of a missing file",
         {"--feed", (dir / "missing.wav").string()},
         1,
         {},
         {"失敗しました: "}},
        {"send-file of a folder without audio",
         {"--send-file", (dir / "empty-folder").string()},
         2,
         {"音声ファイルが見つかりません"},
         {}},
        {"pair without an address", {"--pair"}, 2, {usage}, {}},
        {"pair of an empty address", {"--pair", ""}, 2, {usage}, {}},
        {"pair of a malformed code",
         {"--pair", "http://127.0.0.1:9", "--code", "12-3456"},
         2,
         {usage},
         {}},
        {"pair of a code without digits",
         {"--pair", "http://127.0.0.1:9", "--code"},
         2,
         {usage},
         {}},
        {"pair of a closed port", {"--pair", "http://127.0.0.1:9"}, 1, {}, {"失敗しました: "}},
        {"tick while unpaired", {"--tick"}, 0, {"この機器: ", "送り先: まだありません"}, {}},
        {"watch without a display",
         {"--watch"},
         0,
         {"ディスプレイ: []・ミラーリング false", "手前のアプリ: -", "発表のアプリの窓: []",
          "発表中: いいえ", "ほかのアプリが音を出している: "},
         {}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.code, c.code) << c.label << "\n" << outcome.out << outcome.err;
        for (const auto& part : c.out)
            EXPECT_NE(outcome.out.find(part), std::string::npos) << c.label << ": " << outcome.out;
        for (const auto& part : c.err)
            EXPECT_NE(outcome.err.find(part), std::string::npos) << c.label << ": " << outcome.err;
        if (c.code == 2) {
            EXPECT_EQ(outcome.err, "") << c.label;  // usage goes to standard output
        }
    }
}

TEST_F(HeadlessProgram, UnknownOptionsAreRefusedInWordsBeforeAnythingIsOpened) {
    const fs::path talk = wav("talk.wav", 1);
    // Each list starts with a valid command, with a real audio file where one is needed, so the
    // unknown option is the only reason left for refusing it.
    const std::vector<std::vector<std::string>> cases{
        {"--status", "--verbose"},
        {"--tick", "-n"},
        {"--send-file", talk.string(), "--devise", "ICレコーダー"},
        {"--feed", talk.string(), "--sned"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("」という指定はありません。使い方は quillmere-recorder --help "
                                   "で出ます"),
                  std::string::npos)
            << outcome.err;
    }
    // Nothing was queued, and not even the data root was made.
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(HeadlessProgram, UnusableDataRootFailsTheDataCommandsButNotHelpAndWatch) {
    std::ofstream(dir / "plain-file") << "not a folder";
    // The parent of this path is a plain file, so the folder cannot be made whatever rights the
    // user has.
    const fs::path unusable = dir / "plain-file" / "root";
    // "--feed" without a file ends with 1 here but with 2 on a usable data root. The data root is
    // therefore opened before the command's arguments are judged, while --watch and --help do
    // without it.
    const std::vector<std::pair<std::vector<std::string>, int>> cases{
        {{"--status"}, 1},
        {{"--tick"}, 1},
        {{"--feed"}, 1},
        {{"--send-file"}, 1},
        {{"--pair", "http://127.0.0.1:9"}, 1},
        {{"--watch"}, 0},
        {{"--help"}, 0},
    };
    for (const auto& [arguments, code] : cases) {
        const Outcome outcome = runOn(unusable, arguments);
        EXPECT_EQ(outcome.code, code) << quillmere::testing::item(arguments, 0) << "\n"
                                      << outcome.out << outcome.err;
        if (code == 1) {
            // rfind with position 0 can match only at the start, so the message must begin with
            // these words.
            EXPECT_EQ(outcome.err.rfind("失敗しました: ", 0), 0u) << outcome.err;
        }
    }
}

// 300 seconds are cut into 120 + 120 + 60, which is why two chunks of 120.00 seconds and one of
// 60.00 are expected.
TEST_F(HeadlessProgram, FeedOfFiveMinutesQueuesThreeChunksAndPrintsThem) {
    const fs::path talk = wav("talk.wav", 300);
    const Outcome outcome = run({"--feed", talk.string()});
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(occurrences(outcome.out, "塊 #"), 3u) << outcome.out;
    EXPECT_EQ(occurrences(outcome.out, "（説明 120.00秒）  16000Hz 1ch"), 2u) << outcome.out;
    EXPECT_EQ(occurrences(outcome.out, "（説明 60.00秒）  16000Hz 1ch"), 1u) << outcome.out;
    EXPECT_NE(outcome.out.find("塊 3個・合計 "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("（元の音声 300.00秒）"), std::string::npos) << outcome.out;

    // The outbox is opened again in this process, so it shows what the child left on disk.
    const auto items = ChunkOutbox(root).items();
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].meta.kind, EnvelopeMeta::Kind::chunk);
        // The two spaces after the number keep "#1" from matching a line for "#10".
        EXPECT_NE(outcome.out.find("塊 #" + std::to_string(items[i].meta.seq) + "  "),
                  std::string::npos);
    }
    EXPECT_NE(run({"--status"}).out.find("送り待ち 3件（うちファイル 0件"), std::string::npos);
}

TEST_F(HeadlessProgram, FeedRefusesBesideTheRunningApplicationWhileReadingCommandsWork) {
    // This run prepares the data root before the lock is taken inside it.
    ASSERT_EQ(run({"--status"}).code, 0);
    const fs::path talk = wav("talk.wav", 3);
    {
        // What the running application holds for its whole life.
        DataRootLock application(DataRootLock::recordingFile(root));
        ASSERT_TRUE(application.tryLock());
        const Outcome refused = run({"--feed", talk.string()});
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find("Quillmere Recorder が動いているあいだは --feed を使えません"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(ChunkOutbox(root).count(), 0);
        EXPECT_EQ(run({"--status"}).code, 0);
        EXPECT_EQ(run({"--tick"}).code, 0);
    }
    const Outcome fed = run({"--feed", talk.string()});
    EXPECT_EQ(fed.code, 0) << fed.err;
    // Three seconds are less than one full chunk, and the remainder is still queued as a single
    // chunk.
    EXPECT_EQ(ChunkOutbox(root).count(), 1);
}

TEST_F(HeadlessProgram, SendFileQueuesEachAudioFileUnderTheLastDeviceName) {
    const fs::path a = wav("a.wav", 2);
    // The second file is a real m4a made by the converter, so the run covers both ways: a.wav is
    // converted and b.m4a is sent as it is.
    FileSending::convertToM4A(a, dir / "audio" / "b.m4a");
    // a.wav comes before "--device" and b.m4a after it, yet both get the name, so it applies to
    // the whole run. The last "--device" has no value and leaves the earlier name in place.
    const Outcome outcome = run({"--send-file", a.string(), "--device", "ICレコーダー",
                                 (dir / "audio" / "b.m4a").string(), "--device"});
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("a.wav → m4a  開始 "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  2.00秒"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("b.m4a → m4a  開始 "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("送り待ち 2件（うちファイル 2件"), std::string::npos);
    for (const auto& item : ChunkOutbox(root).items())
        EXPECT_EQ(item.meta.device, "ICレコーダー");
}

TEST_F(HeadlessProgram, SendFileOfTextUnderAnAudioNameFailsInWordsAndQueuesNothing) {
    fs::create_directories(dir / "audio");
    std::ofstream(dir / "audio" / "notes.mp3") << "meeting notes, saved under the wrong name";
    const Outcome outcome = run({"--send-file", (dir / "audio" / "notes.mp3").string()});
    EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
    // Ours alone: none of the decoder's own lines about what it found.
    EXPECT_EQ(outcome.err, "失敗しました: 音声として読めません: notes.mp3\n");
    EXPECT_EQ(outcome.out.find("送り待ち"), std::string::npos) << outcome.out;
    EXPECT_EQ(ChunkOutbox(root).count(), 0);
}

TEST_F(HeadlessProgram, AnOlderBuildsLibraryIsUpgradedFirstWithItsProgressOnStandardError) {
    fs::create_directories(root);
    {
        // The first seven schema blocks and the matching user_version make a library as it stood
        // at version 7. The block closes the database before the program opens it.
        Database db(AppPaths(root).database());
        for (std::size_t block = 0; block < 7; ++block)
            db.exec(Schema::blocks[block]);
        db.exec("PRAGMA user_version = 7;");
    }
    const Outcome outcome = run({"--status"});
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    // The notice must come first on standard error, ahead of the progress. The status itself stays
    // on standard output, so scripts that read it are not disturbed.
    EXPECT_EQ(outcome.err.rfind("ライブラリを新しい形式に更新しています…\n", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("  100 %\n"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find("この機器: "), std::string::npos) << outcome.out;
    EXPECT_FALSE(Schema::isBehind(AppPaths(root).database()));
    // Once current, nothing more is said.
    EXPECT_EQ(run({"--status"}).err, "");
}

TEST_F(HeadlessProgram, StatusDuringAnotherProcesssUpgradeWaitsForItInsteadOfFailingBusy) {
    fs::create_directories(root);
    const fs::path database = AppPaths(root).database();
    {
        Database db(database);
        for (std::size_t block = 0; block < 7; ++block)
            db.exec(Schema::blocks[block]);
        db.exec("PRAGMA user_version = 7;");
    }
    // This process upgrades the library and stops inside its transaction until released.
    struct HeldUpgrade {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false;
        std::thread thread;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        ~HeldUpgrade() {
            release();
            if (thread.joinable())
                thread.join();
        }
    } upgrade;
    upgrade.thread = std::thread([&] {
        Database db(database);
        // The callback can be called repeatedly, but only the first call stops; later ones see
        // held and return. The wait checks released itself, so a release that comes before the
        // wait is not lost.
        Schema::migrate(db, [&](double) {
            std::unique_lock lock(upgrade.mutex);
            if (upgrade.held)
                return;
            upgrade.held = true;
            upgrade.changed.notify_all();
            upgrade.changed.wait(lock, [&] { return upgrade.released; });
        });
    });
    {
        // The program may start only once the upgrade is being held, otherwise it could find the
        // library untouched and upgrade it itself.
        std::unique_lock lock(upgrade.mutex);
        ASSERT_TRUE(upgrade.changed.wait_for(lock, 20s, [&] { return upgrade.held; }));
    }

    auto status = start({"--status"});
    // Released once the run says that it waits for the upgrade.
    const auto saysItWaits = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("err-", 0) == 0 &&
                readText(it->path()).find("ライブラリを新しい形式に更新しています…") !=
                    std::string::npos)
                return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!saysItWaits() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // The answer is kept and checked only after the release and the join, so the cleanup happens
    // in either case.
    const bool waited = saysItWaits();
    // The release has to come before finish(): the child is waiting for this very upgrade and
    // would otherwise use up its time.
    upgrade.release();
    upgrade.thread.join();
    const Outcome outcome = status->finish();
    EXPECT_TRUE(waited);
    ASSERT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    // SQLite reports a busy database as "database is locked", so this word would show that the run
    // gave up instead of waiting.
    EXPECT_EQ(outcome.err.find("locked"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find("この機器: "), std::string::npos) << outcome.out;
    EXPECT_FALSE(Schema::isBehind(database));
}

TEST_F(HeadlessProgram, ConcurrentRunsOnOneDataRootNeverShareANumberOrLoseAnItem) {
    ASSERT_EQ(run({"--status"}).code, 0);  // the identity exists before the runs race
    // 250 seconds give 120 + 120 + 10, so three chunks for each feed. The file lies in the same
    // folder as the six short ones, so each send-file run finds seven files.
    const fs::path talk = wav("talk.wav", 250);
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(wav("file" + std::to_string(i) + ".wav", 1));

    // All four are started before the first is waited for, so they overlap on the same data root.
    auto feedA = start({"--feed", talk.string()});
    auto feedB = start({"--feed", talk.string()});
    auto sendA = start({"--send-file", (dir / "audio").string()});
    auto sendB = start({"--send-file", (dir / "audio").string()});
    for (auto* r : {feedA.get(), feedB.get(), sendA.get(), sendB.get()}) {
        const Outcome outcome = r->finish();
        EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
    }

    // Sets drop duplicates, so a shared number would make the set smaller than the count of
    // chunks. A queued file has sequence number 0, so files are told apart by the name of their
    // metadata file instead.
    std::set<std::int64_t> numbers;
    std::set<std::string> fileItems;
    std::size_t chunks = 0;
    for (const auto& item : ChunkOutbox(root).items()) {
        if (item.meta.kind == EnvelopeMeta::Kind::chunk) {
            ++chunks;
            numbers.insert(item.meta.seq);
        } else {
            fileItems.insert(item.metaFile.filename().string());
        }
    }
    // The count of chunks shows that none was lost, and the count of numbers that none was given
    // twice: both must be 2 × 3.
    EXPECT_EQ(chunks, 6u);  // 3 chunks of each feed
    EXPECT_EQ(numbers.size(), 6u);
    EXPECT_EQ(fileItems.size(), 2u * 7u);  // each run queued the folder's 7 files
}

TEST_F(HeadlessProgram, PairingNeedsTheConfirmedCheckCode) {
#ifndef QUILLMERE_LIBRARY_PROGRAM
    GTEST_SKIP() << "the library program was not built";
#else
    testing::LibraryProcess library(QUILLMERE_LIBRARY_PROGRAM, dir / "library", dir / "box");
    ASSERT_TRUE(library.started());
    const auto ready = library.readLine();
    // Without a ready line the test is skipped on a developer's machine, but it fails where CI is
    // "true", so the gap cannot go unnoticed there.
    if (!ready || ready->rfind("ready ", 0) != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "the library process did not start";
        GTEST_SKIP() << "the library process did not start";
    }
    // The port is the word after "ready ", from position 6 to the next space: in "ready 8123 x"
    // the space is at 10, so four characters are taken. Without another space the rest of the line
    // is used.
    const std::string url = "http://127.0.0.1:" + ready->substr(6, ready->find(' ', 6) - 6);

    // Without a code: the check code is shown, nothing becomes the destination.
    const Outcome shown = run({"--pair", url});
    ASSERT_EQ(shown.code, 0) << shown.out << shown.err;
    std::smatch match;
    // The match points into shown.out, which therefore has to stay a named value while the groups
    // are read.
    ASSERT_TRUE(std::regex_search(shown.out, match, std::regex("確認コード ([0-9]{3}) ([0-9]{3})")))
        << shown.out;
    const std::string code = match[1].str() + " " + match[2].str();
    // The program prints the code with a space, while the option is given the form with a dash.
    // The later runs are new processes, so the code must stay the same from one run to the next.
    const std::string dashed = match[1].str() + "-" + match[2].str();
    // The wrong code must be well formed and still differ from the real one, so 000-001 is used if
    // the real code happens to be 000 000.
    const std::string wrong = code == "000 000" ? "000-001" : "000-000";
    EXPECT_NE(run({"--status"}).out.find("送り先: まだありません"), std::string::npos);

    // A wrong code: failure, still no destination.
    const Outcome refused = run({"--pair", url, "--code", wrong});
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("確認コードが合いません"), std::string::npos) << refused.err;
    EXPECT_NE(run({"--status"}).out.find("送り先: まだありません"), std::string::npos);

    // The right code: the library becomes the destination and gets the request.
    const Outcome paired = run({"--pair", url, "--code", dashed});
    ASSERT_EQ(paired.code, 0) << paired.out << paired.err;
    EXPECT_NE(paired.out.find(" に申し込みました。確認コード " + code), std::string::npos)
        << paired.out;
    const Outcome status = run({"--status"});
    EXPECT_NE(status.out.find("） " + url), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("・確認コード " + code + "・"), std::string::npos) << status.out;

    // The sixteen hexadecimal digits identify this recorder to the library. They are taken from
    // the status output and used to approve the request.
    ASSERT_TRUE(std::regex_search(status.out, match, std::regex("この機器: .*（([0-9a-f]{16})）")));
    EXPECT_EQ(library.command("approve " + match[1].str()), "ok");
    // Approval happens in the library alone; this test expects the recorder to show it after its
    // next send cycle, which --tick runs once.
    const Outcome tick = run({"--tick"});
    EXPECT_EQ(tick.code, 0);
    EXPECT_NE(tick.out.find("・登録済み・"), std::string::npos) << tick.out;
#endif
}

}  // namespace
}  // namespace quillmere
