// The single-instance socket: where it may live, and what a later launch hands over.

#include <QApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "QuillmereUI/SingleInstance.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// Removes the short folders the sockets of `folders` took where they were too deep (made in
/// /tmp, outside the test's own folder).
void removeShortFolders(const std::vector<fs::path>& folders) {
    // An empty result is passed over, and remove_all returns 0 instead of failing when the folder
    // was never made, so callers may list folders that needed no short one.
    for (const auto& folder : folders)
        if (const auto made = SingleInstance::shortFolder(folder))
            fs::remove_all(*made);
}

TEST(SingleInstanceTests, TheSocketLivesOnlyInAPrivateRuntimeFolder) {
    TempDir dir("quillmere-runtime");
    // The mode is set separately because the one create_directories gives depends on the umask.
    // Only 0700 is accepted here; 0755 lets others in and is refused.
    fs::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    fs::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    std::ofstream(dir / "file") << "x";
    const std::string privateFolder = (dir / "private").string();
    const std::string openFolder = (dir / "open").string();
    const std::string file = (dir / "file").string();
    EXPECT_EQ(SingleInstance::runtimeFolder(privateFolder.c_str()), dir / "private");
    // Four reasons for refusal: open to other users, not a folder, not an absolute path, and not
    // there.
    for (const std::string& bad :
         {openFolder, file, std::string("relative/run"), (dir / "missing").string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SingleInstance::runtimeFolder(bad.c_str()), std::nullopt);
        // Such a session keeps its sockets in the private temporary folder alone.
        TempDir temporary("quillmere-tmp");
        // Comparing the whole list shows that the refused folder is left out, not merely placed
        // second.
        EXPECT_EQ(SingleInstance::socketFolders(bad.c_str(), temporary.path()),
                  std::vector<fs::path>{*SingleInstance::fallbackFolder(temporary.path())});
    }
    // Without a socket there is nobody to ask and nothing to listen on, so the launch runs by
    // itself and keeps its addresses.
    SingleInstance alone(std::nullopt);
    EXPECT_EQ(alone.start({"quillmere://open/1"}), SingleInstance::Role::alone);
}

TEST(SingleInstanceTests, MessagesArriveWholeAndOversizedOnesAreDropped) {
    TempDir dir("quillmere-runtime");
    ::chmod(dir.path().c_str(), 0700);
    const auto sockets = SingleInstance::socketPaths("quillmere", dir / "data", {dir.path()});
    ASSERT_EQ(sockets.size(), 1u);
    const std::optional<fs::path> socket = sockets[0];
    SingleInstance first(socket);
    // The first instance has to be started before the second, since whoever starts with nobody
    // listening becomes the primary.
    ASSERT_EQ(first.start({}), SingleInstance::Role::primary);
    std::vector<std::vector<std::string>> received;
    first.onMessage = [&](const std::vector<std::string>& urls) { received.push_back(urls); };
    // The count is the total received so far, not the number of new messages: pump(2) after one
    // message returns at the next. On a timeout it simply returns, and the size check after it
    // fails.
    const auto pump = [&](std::size_t count) {
        // processEvents returns at once when nothing is pending, so the wait is for a time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.size() < count && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    };

    SingleInstance second(socket);
    // Both addresses travel as one message, so the primary gets a single list of two entries.
    EXPECT_EQ(second.start({"quillmere://open/1", "quillmere://search?q=a"}),
              SingleInstance::Role::handedOver);
    pump(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0],
              (std::vector<std::string>{"quillmere://open/1", "quillmere://search?q=a"}));

    // 70 * 1024 is 71,680 bytes. The sender still gets true, so the return value does not tell
    // whether the message was accepted. The short message sent next is the proof: had the long one
    // been delivered, it would stand at received[1].
    EXPECT_TRUE(SingleInstance::handOver(socket.value(), {std::string(70 * 1024, 'a')}));
    EXPECT_TRUE(SingleInstance::handOver(socket.value(), {"quillmere://open/2"}));
    pump(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], std::vector<std::string>{"quillmere://open/2"});
    removeShortFolders({dir.path()});
}

TEST(SingleInstanceTests, LaunchesWithAndWithoutARuntimeFolderFindEachOther) {
    TempDir dir("quillmere-runtime");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directories(dir / "tmp");
    const fs::path root = dir / "data";
    const std::string run = (dir / "run").string();
    const auto withRuntime = [&] {
        return SingleInstance::socketPaths("quillmere", root,
                                           SingleInstance::socketFolders(run.c_str(), dir / "tmp"));
    };
    // An empty string stands for a missing runtime folder and leaves only the fallback under tmp.
    const auto withoutRuntime = [&] {
        return SingleInstance::socketPaths("quillmere", root,
                                           SingleInstance::socketFolders("", dir / "tmp"));
    };
    // Two paths with a runtime folder, one without. The fallback is common to both lists, and it
    // is where the two kinds of launch meet.
    ASSERT_EQ(withRuntime().size(), 2u);
    ASSERT_EQ(withoutRuntime().size(), 1u);

    struct Case {
        const char* name;
        std::function<std::vector<fs::path>()> first, second;
    };
    // A first launch with the runtime folder must also listen at the fallback, or the second would
    // miss it. In the reverse case the second launch has to try the fallback as well as its own
    // runtime folder.
    const Case cases[] = {{"first with, second without", withRuntime, withoutRuntime},
                          {"first without, second with", withoutRuntime, withRuntime},
                          {"both without", withoutRuntime, withoutRuntime}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> received;
        SingleInstance first(c.first());  // checked: a function of the case, not a list
        ASSERT_EQ(first.start({}), SingleInstance::Role::primary);
        first.onMessage = [&](const std::vector<std::string>& urls) { received.push_back(urls); };
        // Both instances end with the loop pass, so the next case begins with no primary left
        // over.
        SingleInstance second(c.second());
        EXPECT_EQ(second.start({"quillmere://open/3"}), SingleInstance::Role::handedOver);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.empty() && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(received, std::vector<std::vector<std::string>>{{"quillmere://open/3"}});
    }
    removeShortFolders(SingleInstance::socketFolders(run.c_str(), dir / "tmp"));
}

// However deep the folder (a long TMPDIR, a runtime folder inside one), the socket fits and a
// second launch finds the first; a deep folder's sockets share a short private folder.
TEST(SingleInstanceTests, SocketsFitWhateverTheFoldersLength) {
    TempDir dir("quillmere-runtime");
    for (const std::size_t length : {std::size_t{0}, std::size_t{40}, std::size_t{64},
                                     std::size_t{90}, std::size_t{200}}) {
        SCOPED_TRACE(length);
        fs::path folder = dir / "run";
        // Builds the extra depth from parts of at most 50 characters: 90 gives a folder of 50 and
        // one of 40 inside it, 200 gives four of 50, and 0 leaves run itself.
        for (std::size_t left = length; left > 0; left -= std::min<std::size_t>(left, 50))
            folder /= std::string(std::min<std::size_t>(left, 50), 'd');
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        const auto sockets =
            SingleInstance::socketPaths("quillmere-recorder", dir / "data", {folder});
        ASSERT_EQ(sockets.size(), 1u);
        const fs::path& socket = sockets[0];
        EXPECT_LE(socket.string().size(), SingleInstance::longestSocketPath);
        // Worked out from the real socket name instead of from length, because the temporary
        // folder in front adds a length that varies between machines.
        const bool deep = (folder / socket.filename()).string().size() >
                          SingleInstance::longestSocketPath;
        EXPECT_EQ(socket.parent_path(), deep ? SingleInstance::shortFolder(folder) : folder);
        struct stat facts {};
        // Checked before an instance starts, so socketPaths itself must already have made the
        // short folder. lstat does not follow links, so a link in its place would not pass as a
        // private folder.
        ASSERT_EQ(::lstat(socket.parent_path().c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0700u);
        {
            // The inner block ends both instances before the short folder holding their socket is
            // removed.
            std::vector<std::vector<std::string>> received;
            SingleInstance first(sockets);
            ASSERT_EQ(first.start({}), SingleInstance::Role::primary);
            first.onMessage = [&](const std::vector<std::string>& urls) {
                received.push_back(urls);
            };
            SingleInstance second(
                SingleInstance::socketPaths("quillmere-recorder", dir / "data", {folder}));
            // The paths are computed afresh for the second launch, so this also shows that the
            // same folder leads to the same short one each time.
            EXPECT_EQ(second.start({"quillmere://open/4"}), SingleInstance::Role::handedOver);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (received.empty() && std::chrono::steady_clock::now() < deadline)
                QApplication::processEvents(QEventLoop::AllEvents, 10);
            EXPECT_EQ(received, std::vector<std::vector<std::string>>{{"quillmere://open/4"}});
        }
        if (deep)
            removeShortFolders({folder});
    }
    // Two deep folders keep apart.
    const fs::path one = dir / std::string(120, 'a'), other = dir / std::string(120, 'b');
    // The names have equal length and differ only in their letters, so the short folder has to
    // depend on the full path and not on its size.
    EXPECT_NE(SingleInstance::shortFolder(one), SingleInstance::shortFolder(other));
    removeShortFolders({one, other});
}

TEST(SingleInstanceTests, SocketNamesFollowTheCanonicalDataRoot) {
    TempDir dir("quillmere-runtime");
    fs::create_directories(dir / "data");
    fs::create_directory_symlink(dir / "data", dir / "link");
    fs::create_directories(dir / "other");
    const std::vector<fs::path> folders = {dir / "run"};
    // Returns an empty path unless there is exactly one socket, which then fails the comparisons
    // below. The run folder is never created here, yet a path is still computed.
    const auto name = [&](const fs::path& root, std::string_view application = "quillmere") {
        const auto sockets = SingleInstance::socketPaths(application, root, folders);
        return sockets.size() == 1 ? sockets[0] : fs::path();
    };
    const fs::path socket = name(dir / "data");
    // The folder itself, unless a long TMPDIR leaves no room there for the name.
    const bool fits = (dir / "run" / socket.filename()).string().size() <=
                      SingleInstance::longestSocketPath;
    EXPECT_EQ(socket.parent_path(), fits ? dir / "run" : SingleInstance::shortFolder(dir / "run"));
    EXPECT_EQ(socket.filename().string().rfind("quillmere-", 0), 0u);
    // A Linux socket address holds 108 bytes for the path, one of them for the closing null.
    EXPECT_LE(socket.string().size(), 107u) << "too long for a socket";
    EXPECT_EQ(name(dir / "link"), socket) << "a link to the root is the same root";
    // A trailing slash, like the ".." in the next check, must vanish before the name is derived.
    // Otherwise two spellings of one data folder would give two primaries.
    EXPECT_EQ(name(dir.path().string() + "/data/"), socket);
    EXPECT_EQ(name(dir / "other" / ".." / "data"), socket);
    EXPECT_NE(name(dir / "other"), socket);
    EXPECT_NE(name(dir / "data", "quillmere-recorder"), socket) << "each application has its own";
    // With no folder to live in there is no socket, and the list is empty instead of holding a
    // guess.
    EXPECT_TRUE(SingleInstance::socketPaths("quillmere", dir / "data", {}).empty());
    removeShortFolders(folders);
}

}  // namespace
}  // namespace quillmere::testing
