// The single-instance socket: where it may live, and what a later launch hands over.

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

#include "QuillmereUI/SingleInstance.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceTests, TheSocketLivesOnlyInAPrivateRuntimeFolder) {
    TempDir dir("quillmere-runtime");
    fs::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    fs::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    std::ofstream(dir / "file") << "x";
    const std::string privateFolder = (dir / "private").string();
    const std::string openFolder = (dir / "open").string();
    const std::string file = (dir / "file").string();
    EXPECT_EQ(SingleInstance::socketPath(privateFolder.c_str()),
              dir / "private" / "quillmere.socket");
    for (const std::string& bad :
         {openFolder, file, std::string("relative/run"), (dir / "missing").string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SingleInstance::socketPath(bad.c_str()), std::nullopt);
    }
    SingleInstance alone(std::nullopt);
    EXPECT_EQ(alone.start({"quillmere://open/1"}), SingleInstance::Role::alone);
}

TEST(SingleInstanceTests, MessagesArriveWholeAndOversizedOnesAreDropped) {
    TempDir dir("quillmere-runtime");
    ::chmod(dir.path().c_str(), 0700);
    const auto socket = SingleInstance::socketPath(dir.path().c_str());
    ASSERT_TRUE(socket);
    SingleInstance first(socket);
    ASSERT_EQ(first.start({}), SingleInstance::Role::primary);
    std::vector<std::vector<std::string>> received;
    first.onMessage = [&](const std::vector<std::string>& urls) { received.push_back(urls); };
    const auto pump = [&](std::size_t count) {
        // processEvents returns at once when nothing is pending, so the wait is for a time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.size() < count && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    };

    SingleInstance second(socket);
    EXPECT_EQ(second.start({"quillmere://open/1", "quillmere://search?q=a"}),
              SingleInstance::Role::handedOver);
    pump(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0],
              (std::vector<std::string>{"quillmere://open/1", "quillmere://search?q=a"}));

    EXPECT_TRUE(SingleInstance::handOver(*socket, {std::string(70 * 1024, 'a')}));
    EXPECT_TRUE(SingleInstance::handOver(*socket, {"quillmere://open/2"}));
    pump(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], std::vector<std::string>{"quillmere://open/2"});
}

}  // namespace
}  // namespace quillmere::testing
