/*
 * Runs the screenshot program as a child process and judges it from outside, by its exit status,
 * its stderr text and the picture file it writes. A test makes a TempDir, puts its request into
 * environment entries and calls snapshot(), which spawns the program, waits for it and returns a
 * SnapshotRun. The program gets no command-line arguments, so the environment built there decides
 * what it does. The tests cover plain pictures, replayed clicks, leftovers in the temporary folder
 * and an output path that cannot be written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quillmere {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The status stays -1 when the program could not be spawned or was ended by a signal, so it cannot
// be mistaken for an exit code.
struct SnapshotRun {
    int status = -1;
    std::string errors;
};

/// Runs the screenshot program with these extra environment entries.
SnapshotRun snapshot(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // The key keeps its '=', so an extra "TMPDIR=/x" replaces the inherited TMPDIR but leaves a
    // variable such as TMPDIR_OLD alone.
    auto given = [&](const std::string& entry) {
        const std::string key = entry.substr(0, entry.find('=') + 1);
        return std::any_of(extra.begin(), extra.end(),
                           [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    };
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // Settings from the developer's shell would change what is drawn. The first prefix also
        // covers QUILLMERE_CLICK_WAIT.
        if (entry.rfind("QUILLMERE_CLICK", 0) != 0 && entry.rfind("QUILLMERE_SNAPSHOT", 0) != 0 &&
            !given(entry))
            env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("QUILLMERE_MUTE=1");
    env.insert(env.end(), extra.begin(), extra.end());
    std::string program = QUILLMERE_SNAPSHOT_PROGRAM;
    std::vector<char*> argv{program.data(), nullptr};
    // These pointers lead into the strings of env, so env must not grow or change from here until
    // the spawn is done.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = (dir / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters where a test runs the program several times in one folder: errors then holds
    // the messages of the latest run alone.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    SnapshotRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        // The log is read after the child has ended, so it is complete by then.
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(log);
    run.errors.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

// The letters "PNG" are bytes 1 to 3 of the signature, after a byte that is not ASCII. A missing
// or shorter file fails the read, and the check of `in` comes first because file_size throws for a
// file that does not exist.
bool isPNG(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    in.read(head, 8);
    return in && std::string(head + 1, 3) == "PNG" && fs::file_size(file) > 2000;
}

TEST(SnapshotProgramTests, WritesPicturesOfTheListTheDetailAndTheSummaryPanel) {
    TempDir dir;
    for (const char* name : {"list", "detail", "summary"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / (std::string(name) + ".png");
        const SnapshotRun run =
            snapshot(dir, {"QUILLMERE_SNAPSHOT=" + std::string(name) + ":" + out.string()});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_TRUE(isPNG(out));
        EXPECT_EQ(run.errors.find("click "), std::string::npos);
    }
}

TEST(SnapshotProgramTests, ReplaysClicksAndReportsAfterEach) {
    TempDir dir;
    const fs::path out = dir / "window.png";
    // The first row of the list, then a malformed piece, then the transcript.
    const SnapshotRun run =
        snapshot(dir, {"QUILLMERE_SNAPSHOT=window:" + out.string(),
                       "QUILLMERE_CLICK=400,60;nonsense;800.7,500.2", "QUILLMERE_CLICK_WAIT=0.2"});
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(isPNG(out));
    const auto first = run.errors.find("click 400,60: selection=");
    ASSERT_NE(first, std::string::npos) << run.errors;
    // The search starts at the first click's report and runs to the end, so a later report of an
    // empty selection fails the test too.
    EXPECT_EQ(run.errors.find("selection=none", first), std::string::npos) << run.errors;
    // The point 800.7,500.2 is reported without its fractions, and its report shows that the
    // malformed piece before it did not stop the replay.
    EXPECT_NE(run.errors.find("click 800,500: "), std::string::npos) << run.errors;
}

TEST(SnapshotProgramTests, LeavesNothingInTheTemporaryFolder) {
    TempDir dir;
    const fs::path temporary = dir / "tmp";
    fs::create_directory(temporary);
    // Qt's own runtime folder would otherwise default to one inside the temporary folder.
    const fs::path runtime = dir / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // One target can be written and the other lies in a folder that does not exist, so the
    // clean-up is checked after success and after failure.
    for (const char* target : {"list.png", "missing/x.png"}) {
        SCOPED_TRACE(target);
        const SnapshotRun run =
            snapshot(dir, {"TMPDIR=" + temporary.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                           "QUILLMERE_SNAPSHOT=list:" + (dir / target).string()});
        EXPECT_NE(run.status, -1) << run.errors;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(temporary))
            left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << quillmere::testing::item(left, 0);
    }
}

TEST(SnapshotProgramTests, FailsWhenThePictureCannotBeWritten) {
    TempDir dir;
    const SnapshotRun run =
        snapshot(dir, {"QUILLMERE_SNAPSHOT=list:" + (dir / "missing" / "x.png").string()});
    EXPECT_EQ(run.status, 1) << run.errors;
}

}  // namespace
}  // namespace quillmere
