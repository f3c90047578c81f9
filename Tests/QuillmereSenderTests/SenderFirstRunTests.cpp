#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QuillmereSender/Sender.hpp"
#include "QuillmereTransfer/Identity.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

/// The application and a headless run opening a brand-new recorder data root at the same moment
/// must share one identity: the card a library pairs with has to be the one both of them sign
/// and decrypt with.
TEST(SenderFirstRunTests, TwoProcessesOpeningANewDataRootShareOneIdentity) {
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        testing::TempDir home("quillmere-first-run");
        const AppPaths paths(home / "Recorder");
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<std::pair<pid_t, int>> children;
        for (int p = 0; p < 2; ++p) {
            int answer[2];
            ASSERT_EQ(::pipe(answer), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                ::close(answer[0]);
                char byte;
                (void)!::read(gate[0], &byte, 1);
                int status = 1;
                try {
                    const Sender sender(paths, p == 0 ? "app" : "headless");
                    const std::string id =
                        sender.identity().card().id + sender.identity().card().publicKey;
                    status =
                        ::write(answer[1], id.data(), id.size()) == static_cast<ssize_t>(id.size())
                            ? 0
                            : 2;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "child %d: %s\n", p, e.what());
                }
                ::_exit(status);
            }
            ::close(answer[1]);
            children.emplace_back(pid, answer[0]);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        std::set<std::string> seen;
        for (const auto& [pid, fd] : children) {
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (n > 0)
                seen.insert(std::string(buffer, static_cast<std::size_t>(n)));
        }
        const auto stored = Identity::load(Identity::senderFile(paths.root));
        ASSERT_TRUE(stored);
        EXPECT_EQ(seen, std::set<std::string>{stored->card().id + stored->card().publicKey});
    }
}

}  // namespace
}  // namespace quillmere
