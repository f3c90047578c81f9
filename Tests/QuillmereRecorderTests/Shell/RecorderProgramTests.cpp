// The program quillmere-recorder started as the application: the screenshot hooks on a fresh
// data root, and SIGTERM while it records, which must leave the open chunk in the outbox.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereSender/ChunkOutbox.hpp"
#include "QuillmereSender/Sender.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/ProgramRun.hpp"
#include "Support/TempDir.hpp"
#include "Support/VirtualDisplay.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A private home for the program: data root, runtime folder, settings, offscreen display.
class RecorderProgram : public ::testing::Test {
protected:
    // The data root below "data" is left unmade, so a test can tell by its absence that a run
    // wrote nothing. The runtime folder gets mode 0700 because the XDG rules ask that only its
    // owner can reach it, and a plain create_directories leaves the mode to the umask.
    void SetUp() override {
        for (const char* folder : {"run", "config", "home", "data"})
            fs::create_directories(dir / folder);
        ::chmod((dir / "run").c_str(), 0700);
    }

    // A path only: asking for it makes nothing, which the checks that the root does not exist rely
    // on.
    fs::path root() const { return dir / "data" / "Recorder"; }

    // The base that every run starts from. A name with nullopt is one the program is to run
    // without, so that hooks set in the tester's own shell do not leak into a test. The bus
    // address names a socket that the fixture never makes, which keeps the program off the real
    // session bus.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"QUILLMERE_RECORDER_HOME", root().string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"HOME", (dir / "home").string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "run" / "no-bus").string()},
                {"QUILLMERE_SNAPSHOT", std::nullopt},
                {"QUILLMERE_CLICK", std::nullopt},
                {"QUILLMERE_CLICK_WAIT", std::nullopt},
                {"QUILLMERE_RECORDER_INPUT", std::nullopt},
                {"QUILLMERE_RECORDER_SYSTEM_INPUT", std::nullopt},
                {"QUILLMERE_RECORDER_SPEED", std::nullopt},
                {"QUILLMERE_SERVICE_URL", std::nullopt}};
    }

    // Runs the program on the fixture's folders and gives the caller the run to own. Several runs
    // may be alive at once, and they then share one data root unless `extra` names another.
    std::unique_ptr<ProgramRun> start(std::map<std::string, std::optional<std::string>> extra,
                                      const std::vector<std::string>& arguments = {}) {
        auto env = environment();
        // Assignment, not insert, so that `extra` wins over the base: {"QT_QPA_PLATFORM", nullopt}
        // replaces "offscreen", where an insert would leave it standing.
        for (auto& [name, value] : extra)
            env[name] = value;
        return std::make_unique<ProgramRun>(QUILLMERE_RECORDER_PROGRAM, arguments, env, dir.path());
    }

    /// Whether a chunk file appeared in the working folder (once audio arrives) within a minute.
    bool waitForChunkFile(ProgramRun& run) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // A program that ends early ends the wait too, so a failed start does not cost the whole
        // minute.
        while (std::chrono::steady_clock::now() < deadline && run.running()) {
            if (!chunkFiles().empty())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    /// Whether `condition` held within a minute while the program ran.
    static bool waitFor(const std::function<bool()>& condition, ProgramRun& run) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && run.running()) {
            if (condition())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        // A last look, because the condition may have come true during the final sleep or just
        // before the program ended. True therefore does not mean that the program still runs.
        return condition();
    }

    std::vector<fs::path> chunkFiles() const {
        std::vector<fs::path> found;
        // With an error code, a missing "recording" folder gives an empty list instead of an
        // exception; the tests ask before the recorder has made it. Files of zero bytes are left
        // out, so a file counts only once something was written to it.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root() / "recording", error))
            if (entry.is_regular_file() && entry.path().extension() == ".m4a" &&
                entry.file_size() > 0)
                found.push_back(entry.path());
        return found;
    }

    // Call it before start(), since consent is read from the stored settings at launch. The Sender
    // lives only inside this call and is gone before a program opens the same data root.
    void giveConsent() const {
        // Consent given on an earlier run, so that recording starts at launch.
        Sender sender(AppPaths(root()), "Test Recorder");
        sender.store->setSettingValue("recorder_consent", std::string("1"));
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the folders or the
    // data root of another.
    TempDir dir{"quillmere-recorder-program"};
};

TEST_F(RecorderProgram, WithoutADesktopSessionItSaysSoInOneLineAndEnds) {
    // All three have to go: with "offscreen" left from the base environment, Qt would need no
    // display and the program would start.
    auto run = start({{"QT_QPA_PLATFORM", std::nullopt},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    const auto status = run->wait(60);
    // The status is an optional, so it is asserted before it is dereferenced below.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << run->errors();
    const std::string errors = run->errors();
    EXPECT_TRUE(errors.starts_with("quillmere-recorder: ")) << errors;
    EXPECT_NE(errors.find("WAYLAND_DISPLAY"), std::string::npos) << errors;
    // One newline in all means one line in all; together with the missing "Qt" below, it shows
    // that the program gave up by itself and not through Qt's own failure messages.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.find("Qt"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(root())) << "nothing of the data root was made";
}

TEST_F(RecorderProgram, ADisplayThatDoesNotAnswerIsSaidInOneLineBeforeQtStarts) {
    // The name is kept because the message has to quote it between 「 and 」, telling the user which
    // display was tried.
    const std::string display = VirtualDisplay::absentName();
    SCOPED_TRACE(display);
    auto run = start({{"QT_QPA_PLATFORM", std::nullopt},
                      {"DISPLAY", display},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    const auto status = run->wait(60);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << run->errors();
    const std::string errors = run->errors();
    EXPECT_TRUE(errors.starts_with("quillmere-recorder: ")) << errors;
    EXPECT_NE(errors.find("「" + display + "」"), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.find("Qt"), std::string::npos) << errors;
    // xcb is Qt's platform plugin for X11, and Qt names it when it cannot connect. Its absence
    // shows that the display was tried before Qt was started.
    EXPECT_EQ(errors.find("xcb"), std::string::npos) << errors;
    // Nothing was made.
    EXPECT_FALSE(fs::exists(root())) << "nothing of the data root was made";
}

TEST_F(RecorderProgram, SnapshotsOfAFreshDataRootHaveTheirSizeAndEndWithZero) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int width, height;
    };
    // Conversation 42 is not there on a fresh root, and "conversations=" names none; both must
    // still give a picture of the full window size.
    const std::vector<Case> cases{
        {"main", {}, 900, 600},
        {"conversations=42", {}, 1500, 900},
        {"conversations=", {}, 1500, 900},
        // Qt's own options are Qt's: the application starts past them.
        {"main", {"-platform", "offscreen"}, 900, 600},
    };
    // Pictures are numbered because "main" occurs twice: under one name, the picture of the first
    // case could stand in for one that the last case failed to write.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path png = dir / ("shot-" + std::to_string(++n) + ".png");
        auto run = start({{"QUILLMERE_SNAPSHOT", c.name + ":" + png.string()}}, c.arguments);
        // An optional without a value never equals 0, so a run that gives no status fails here
        // without being dereferenced. The size check below works the same way for a missing
        // picture.
        EXPECT_EQ(run->wait(60), 0) << run->errors();
        EXPECT_EQ(pngSize(png), std::make_pair(c.width, c.height)) << run->errors();
        EXPECT_EQ(run->output(), "");
    }
    // A snapshot looks only: not even the data root was made.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RecorderProgram, AnArgumentTheApplicationDoesNotKnowIsRefusedInWords) {
    // "--status2" begins like the real option --status, so matching by prefix would wrongly let it
    // through.
    const std::vector<std::vector<std::string>> cases{{"--status2"}, {"-x"}, {"notes.txt"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(quillmere::testing::item(arguments, 0));
        const fs::path png = dir / "refused.png";
        // The snapshot is asked for as well, so that a program that overlooked the argument would
        // write the picture. That none exists shows that arguments are judged first.
        auto run = start({{"QUILLMERE_SNAPSHOT", "main:" + png.string()}}, arguments);
        // Status 2 sets a wrong call apart from a missing display, which ends with 1.
        EXPECT_EQ(run->wait(60), 2);
        EXPECT_EQ(run->errors(), "「" + quillmere::testing::item(arguments, 0) +
                                     "」という指定はありません。使い方は quillmere-recorder "
                                     "--help で出ます\n");
        EXPECT_FALSE(fs::exists(png));
    }
    EXPECT_FALSE(fs::exists(root()));
}

/// Every entry under `folder` with its kind, mode, size, change time and (for files) a digest of
/// its bytes.
std::map<std::string, std::string> fingerprint(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Set to zero first, so a failed lstat gives a steady line and not leftover memory. lstat
        // describes a link itself, not what it points to.
        struct stat facts {};
        ::lstat(entry.path().c_str(), &facts);
        // A file of 5 bytes with mode 0644 gives "33188 5 1700000000.25" and then its digest;
        // 33188 is octal 100644, the kind and the permissions in one number. The nanoseconds are
        // not padded, so ".25" means 25 ns: the line is good for comparing, not for reading as a
        // time.
        std::string line = std::to_string(facts.st_mode) + " " + std::to_string(facts.st_size) +
                           " " + std::to_string(facts.st_mtim.tv_sec) + "." +
                           std::to_string(facts.st_mtim.tv_nsec);
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
            // std::hash promises equal results only within one run of a program, so fingerprints
            // may be compared with each other but not stored for a later run.
            line += " " + std::to_string(std::hash<std::string>()(bytes));
        }
        // Keyed by the path relative to `folder`, so two fingerprints of one folder can be matched
        // entry by entry.
        entries[fs::relative(entry.path(), folder).string()] = line;
    }
    return entries;
}

TEST_F(RecorderProgram, ASnapshotOfAUsedDataRootChangesNoFileOfIt) {
    giveConsent();
    const fs::path queued = dir / "queued.m4a";
    writeWav(queued, tone(1, 16000), 16000, 1);
    {
        // The block closes this Sender before the fingerprint is taken, so whatever it writes
        // while closing is not blamed on the snapshot.
        Sender sender(AppPaths(root()), "Test Recorder");
        sender.outbox->enqueue(queued, Date::now(), 1.0, 0.5, "");
    }
    // What an earlier run left in the working folder stays for the recorder to find.
    fs::create_directories(root() / "recording");
    writeWav(root() / "recording" / "left.m4a", tone(1, 16000), 16000, 1);
    // Taken once, before both runs: the second is compared with the untouched state too, not with
    // what the first left.
    const auto before = fingerprint(root());

    for (const std::string name : {"main", "conversations="}) {
        SCOPED_TRACE(name);
        // The picture goes beside the data root, not into it, or it would itself show up as a new
        // file.
        const fs::path png = dir / ("used-" + name + ".png");
        auto run = start({{"QUILLMERE_SNAPSHOT", name + ":" + png.string()}});
        EXPECT_EQ(run->wait(60), 0) << run->errors();
        EXPECT_TRUE(pngSize(png)) << run->errors();
        const auto after = fingerprint(root());
        // Two passes are needed. With a and b before, and a and c after, this one reports c as
        // new, but only the one over `before` notices that b is gone.
        for (const auto& [path, facts] : after) {
            const auto was = before.find(path);
            EXPECT_TRUE(was != before.end() && was->second == facts) << "changed: " << path;
        }
        for (const auto& [path, facts] : before)
            EXPECT_TRUE(after.contains(path)) << "removed: " << path;
    }
}

TEST_F(RecorderProgram, SnapshotReportsAfterAClickNameThePageOrTheBrowserState) {
    struct Case {
        std::string name;
        std::string report;  // the start of the line after the click
        std::string ending;
    };
    // The report for "main" is a whole line with its newline, so its ending stays empty. The
    // browser's line holds parts that vary, so only its start and its end are fixed.
    const std::vector<Case> cases{
        {"main", "click 5,5: 頁 recording\n", ""},
        // No conversation 42 exists on a fresh root; the clicks make the policy regular (0).
        {"conversations=42", "click 5,5: 選択 ", "・方針 0\n"},
        {"conversations=abc", "click 5,5: 選択 なし・key ", "・方針 0\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path png = dir / ("click-" + std::to_string(++n) + ".png");
        auto run = start({{"QUILLMERE_SNAPSHOT", c.name + ":" + png.string()},
                          {"QUILLMERE_CLICK", "5,5"},
                          {"QUILLMERE_CLICK_WAIT", "0.2"}});
        EXPECT_EQ(run->wait(60), 0) << run->errors();
        const std::string errors = run->errors();
        const auto at = errors.find(c.report);
        ASSERT_NE(at, std::string::npos) << errors;
        // Cuts out the line with its newline: a report at 10 with the newline at 39 gives 39 + 1 -
        // 10 = 30 characters. The endings above hold the newline, so it must not be dropped.
        const std::string line = errors.substr(at, errors.find('\n', at) + 1 - at);
        EXPECT_TRUE(line.ends_with(c.ending)) << line;
        if (!c.ending.empty()) {
            EXPECT_NE(line.find("・会話 0・窓 ["), std::string::npos) << line;
        }
    }
}

TEST_F(RecorderProgram, SigtermWhileRecordingLeavesTheOpenChunkInTheOutbox) {
    giveConsent();
    const fs::path input = dir / "talk.wav";
    // 300 s of sound last 25 s at twelve times the speed, so the input does not run dry before the
    // signal comes.
    writeWav(input, tone(300, 16000), 16000, 1);

    // At twelve times the speed each tick of the input hands over 1.2 s in one buffer, and the
    // chunk file is made by the write of the first one: once it exists, the open chunk holds
    // more than a second, however slowly the program runs. The 120 s cut is 10 s away.
    auto run =
        start({{"QUILLMERE_RECORDER_INPUT", input.string()}, {"QUILLMERE_RECORDER_SPEED", "12"}});
    ASSERT_TRUE(waitForChunkFile(*run)) << run->errors();
    run->signal(SIGTERM);
    // Status 0 shows that the program caught SIGTERM and closed down in order; a process that the
    // signal itself ended would not report 0.
    EXPECT_EQ(run->wait(60), 0) << run->errors();

    // Opened only after the program has ended, so the outbox is read as the program left it on
    // disk.
    Sender after(AppPaths(root()), "Test Recorder");
    const auto items = after.outbox->items();
    ASSERT_EQ(items.size(), 1u) << run->errors();
    EXPECT_EQ(items[0].meta.kind, EnvelopeMeta::Kind::chunk);
    ASSERT_TRUE(items[0].meta.duration);
    EXPECT_GT(*items[0].meta.duration, 1.0);
    // Less than the regular 120 s cut, so this chunk was closed by the signal and not by its
    // length.
    EXPECT_LT(*items[0].meta.duration, 120.0);
    EXPECT_TRUE(fs::exists(items[0].audio));
}

TEST_F(RecorderProgram, SigkillWhileRecordingLeavesTheOpenChunkForTheNextStart) {
    giveConsent();
    const fs::path input = dir / "talk.wav";
    writeWav(input, tone(300, 16000), 16000, 1);

    // Killed as a crash or a power loss would end it, once the open chunk holds a few whole
    // seconds (the file grows by a fragment a second at twelve times the speed).
    auto run =
        start({{"QUILLMERE_RECORDER_INPUT", input.string()}, {"QUILLMERE_RECORDER_SPEED", "12"}});
    ASSERT_TRUE(waitForChunkFile(*run)) << run->errors();
    // A second wait, because the file exists from the first write on, while the length check at
    // the end needs more than 3 s of sound in it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run->running() && std::chrono::steady_clock::now() < deadline) {
        const auto files = chunkFiles();
        std::error_code error;
        if (files.size() == 1 && fs::file_size(files.front(), error) > 20'000)  // checked: size
            break;
        std::this_thread::sleep_for(50ms);
    }
    // The loop also ends when the program stops or time runs out. The kill must hit a living
    // recorder, or the test would show nothing about a crash.
    ASSERT_TRUE(run->running()) << run->errors();
    run->signal(SIGKILL);
    // The shell's way to report a death by signal: 128 + 9 = 137. The program had no chance to
    // tidy up.
    EXPECT_EQ(run->wait(60), 128 + SIGKILL);

    // The next start queues what the killed one recorded, once; the working folder is cleared.
    // It records nothing itself: consent is taken back, so nothing starts at launch.
    {
        // Closed again at the end of the block, before the next program reads the setting.
        Sender sender(AppPaths(root()), "Test Recorder");
        sender.store->setSettingValue("recorder_consent", std::string("0"));
    }
    auto next = start({});
    // The killed run's file is still in the folder, so the condition starts out false and turns
    // true once this start has taken the file away.
    ASSERT_TRUE(waitFor([&] { return chunkFiles().empty(); }, *next)) << next->errors();
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(60), 0) << next->errors();
    Sender after(AppPaths(root()), "Test Recorder");
    const auto items = after.outbox->items();
    // Exactly one: neither the start nor the SIGTERM after it may queue the same recording a
    // second time.
    ASSERT_EQ(items.size(), 1u) << next->errors();
    EXPECT_EQ(items.at(0).meta.kind, EnvelopeMeta::Kind::chunk);
    ASSERT_TRUE(items.at(0).meta.duration);
    EXPECT_GT(*items.at(0).meta.duration, 3.0);
    EXPECT_LT(*items.at(0).meta.duration, 120.0);
    EXPECT_TRUE(fs::exists(items.at(0).audio));
}

TEST_F(RecorderProgram, LaunchesBesideARecordingRecorderHandOverAndItsOpenChunkIsQueued) {
    giveConsent();
    const fs::path input = dir / "talk.wav";
    writeWav(input, tone(300, 16000), 16000, 1);
    const fs::path shortInput = dir / "short.wav";
    writeWav(shortInput, tone(3, 16000), 16000, 1);

    // No speed is given, so the input lasts five minutes and the recorder stays busy while the
    // launches below come and go.
    auto first = start({{"QUILLMERE_RECORDER_INPUT", input.string()}});
    ASSERT_TRUE(waitForChunkFile(*first)) << first->errors();
    // Paths, not contents: the open file goes on growing, but no launch beside it may add, replace
    // or remove one.
    const auto open = chunkFiles();

    // The same data root without any input: this launch has to notice the running recorder, and it
    // ends with 0 because handing over counts as success.
    auto second = start({});
    EXPECT_EQ(second->wait(60), 0) << second->errors();
    const fs::path png = dir / "beside.png";
    auto snapshot = start({{"QUILLMERE_SNAPSHOT", "main:" + png.string()}});
    EXPECT_EQ(snapshot->wait(60), 0) << snapshot->errors();
    EXPECT_TRUE(pngSize(png)) << snapshot->errors();
    // Unlike the others, --feed cannot be served beside a running recorder, so it ends with 1 and
    // says so.
    auto feed = start({}, {"--feed", shortInput.string()});
    EXPECT_EQ(feed->wait(60), 1) << feed->errors();
    EXPECT_NE(feed->errors().find("--feed を使えません"), std::string::npos) << feed->errors();
    auto status = start({}, {"--status"});
    EXPECT_EQ(status->wait(60), 0) << status->errors();

    // Checked before the SIGTERM: the first recorder has outlived four launches and still writes
    // to the same file.
    EXPECT_TRUE(first->running());
    EXPECT_EQ(chunkFiles(), open);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(60), 0) << first->errors();

    Sender after(AppPaths(root()), "Test Recorder");
    const auto items = after.outbox->items();
    ASSERT_EQ(items.size(), 1u) << first->errors();
    ASSERT_TRUE(items[0].meta.duration);
    EXPECT_GT(*items[0].meta.duration, 1.0);
    EXPECT_TRUE(fs::exists(items[0].audio));
}

TEST_F(RecorderProgram, ALaunchFromAnotherSessionOrThroughALinkHandsOverAndRecordsNothing) {
    giveConsent();
    const fs::path input = dir / "talk.wav";
    writeWav(input, tone(300, 16000), 16000, 1);
    // A second name for the same folder: comparing the paths as text would take it for another
    // data root.
    fs::create_directory_symlink(root(), dir / "link");
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> first, second;
    };
    const std::vector<Case> cases{
        // A login over ssh or a user service has no runtime folder.
        {"second without a runtime folder", {}, {{"XDG_RUNTIME_DIR", std::nullopt}}},
        {"first without a runtime folder", {{"XDG_RUNTIME_DIR", std::nullopt}}, {}},
        {"second through a link to the data root",
         {},
         {{"QUILLMERE_RECORDER_HOME", (dir / "link").string()}}},
    };
    // The cases share one data root and nothing here empties the outbox, so the expected count
    // grows 1, 2, 3.
    std::size_t queued = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the cases are const and the input has yet to be added.
        auto firstEnvironment = c.first;
        firstEnvironment["QUILLMERE_RECORDER_INPUT"] = input.string();
        auto first = start(firstEnvironment);
        ASSERT_TRUE(waitForChunkFile(*first)) << first->errors();
        const auto open = chunkFiles();

        auto secondEnvironment = c.second;
        // The second launch gets an input too. Without one, finding no new chunk file would not
        // show that it held back because of the first.
        secondEnvironment["QUILLMERE_RECORDER_INPUT"] = input.string();
        auto second = start(secondEnvironment);
        EXPECT_EQ(second->wait(60), 0) << second->errors();
        EXPECT_EQ(chunkFiles(), open) << "the second launch recorded beside the first";
        ASSERT_TRUE(first->running()) << first->errors();
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(60), 0) << first->errors();

        ++queued;
        Sender after(AppPaths(root()), "Test Recorder");
        EXPECT_EQ(after.outbox->items().size(), queued) << "the first one's chunk is queued whole";
        // Needed by the next case as well: a file left here would satisfy its waitForChunkFile()
        // before its own recorder had written anything.
        EXPECT_TRUE(chunkFiles().empty());
    }
}

}  // namespace
}  // namespace quillmere::testing
