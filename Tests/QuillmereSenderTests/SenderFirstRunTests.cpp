#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereSender/Sender.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/ProcessRace.hpp"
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
        std::set<std::string> seen;
        for (const auto& child : testing::raceInChildren(2, [&](int p) {
                 const Sender sender(paths, p == 0 ? "app" : "headless");
                 return sender.identity().card().id + sender.identity().card().publicKey;
             })) {
            EXPECT_TRUE(child.succeeded);
            if (!child.answer.empty())
                seen.insert(child.answer);
        }
        const auto stored = Identity::load(Identity::senderFile(paths.root));
        ASSERT_TRUE(stored);
        EXPECT_EQ(seen, std::set<std::string>{stored->card().id + stored->card().publicKey});
    }
}

}  // namespace
}  // namespace quillmere
