#include <chrono>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereDirect/RelayRests.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using Clock = RelayRests::Clock;

/// Rests `login` after refused turns in a row until its rest grows no more; gives that rest.
Clock::duration restUntilSteady(RelayRests& rests, RelayRests::Login& login, bool listed) {
    Clock::duration pause{};
    for (int turn = 0; turn < 64; ++turn) {
        const auto next = rests.refused(login, listed);
        if (next == pause)
            break;
        pause = next;
    }
    return pause;
}

// A crowd of logins that send only strangers' datagrams beyond what they may have: however many
// they are, all of them together are read no more often than 256 logins resting a quarter of a
// second each, 1,000 turns a second. A quarter of a second each let 1,024 of them take four
// times as much of the relay as 256, and a paired transfer beside them took up to 2.4 times as
// long as alone.
TEST(DirectRelayRestsTests, ACrowdOfStrangersIsReadNoMoreOftenThanTwoHundredFiftySixOfThem) {
    for (const std::size_t crowd : {1u, 16u, 256u, 1'024u, 20'000u}) {
        SCOPED_TRACE(crowd);
        RelayRests rests;
        std::vector<RelayRests::Login> logins(crowd);
        for (auto& login : logins)
            restUntilSteady(rests, login, false);
        EXPECT_EQ(rests.strangersResting(), crowd);
        // Each one's rest once it is steady, now that all of them rest.
        double turnsPerSecond = 0;
        for (auto& login : logins) {
            const auto pause = restUntilSteady(rests, login, false);
            EXPECT_GE(pause, RelayRests::longestForStrangers);
            turnsPerSecond += 1 / std::chrono::duration<double>(pause).count();
        }
        EXPECT_LE(turnsPerSecond, 1'000.5);
        if (crowd <= RelayRests::strangersAtLongest) {
            EXPECT_EQ(logins.front().pause, RelayRests::longestForStrangers);  // checked: crowd > 0
        }
    }
}

// Beside such a crowd a login whose datagrams go to an endpoint that named it is held back no
// longer than without it, and each rest starts short and ends with a turn that passes or with
// the login's socket, which the crowd's count follows.
TEST(DirectRelayRestsTests, APeerRestsNoLongerBesideTheCrowdAndARestEndsWithATurnThatPasses) {
    RelayRests rests;
    std::vector<RelayRests::Login> crowd(4'096);
    for (auto& login : crowd)
        restUntilSteady(rests, login, false);

    RelayRests::Login peer;
    EXPECT_EQ(rests.refused(peer, true), RelayRests::first);
    EXPECT_EQ(rests.refused(peer, true), 2 * RelayRests::first);
    EXPECT_EQ(restUntilSteady(rests, peer, true), RelayRests::longest);
    EXPECT_FALSE(peer.strangers);
    EXPECT_EQ(rests.strangersResting(), crowd.size());

    // A stranger's login whose datagrams pass again starts afresh; one whose peer named it
    // since rests as a peer.
    rests.passed(crowd[0]);  // checked: 4,096 made above
    EXPECT_EQ(crowd[0].pause, Clock::duration{});
    EXPECT_EQ(rests.strangersResting(), crowd.size() - 1);
    EXPECT_EQ(rests.refused(crowd[0], false), RelayRests::first);
    EXPECT_EQ(rests.strangersResting(), crowd.size());
    rests.refused(crowd[1], true);  // checked: 4,096 made above
    EXPECT_FALSE(crowd[1].strangers);
    EXPECT_EQ(rests.strangersResting(), crowd.size() - 1);

    // Sockets that go take their rests with them: the rest of the crowd rests shorter.
    for (std::size_t i = 2; i < crowd.size(); ++i)
        rests.gone(crowd[i]);
    rests.gone(crowd[1]);  // checked: 4,096 made above
    EXPECT_EQ(rests.strangersResting(), 1u);
    EXPECT_EQ(restUntilSteady(rests, crowd[0], false), RelayRests::longestForStrangers);
}

}  // namespace
}  // namespace quillmere::testing
