#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereDirect/RelayShares.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using Clock = RelayShares::Clock;
using Address = RelayShares::Address;

NodePublicKey endpoint(int n) {
    NodePublicKey key{};
    key[0] = static_cast<std::uint8_t>(n + 1);
    return key;
}

Address sender(int n) {
    return {asio::ip::make_address_v4(0x7f000000u + static_cast<std::uint32_t>(n) + 1), 4000};
}

/// A login's socket as the relay's loop sees it: each turn of reading it costs `turn` of the
/// relay's time and goes to one endpoint. A flood always has more waiting; a light sender has a
/// turn's worth waiting every `every`.
struct Flow {
    int receiver = 0;
    int from = 0;  // -1: a stranger to the receiver
    Clock::duration turn = 50us;
    Clock::duration every = Clock::duration::zero();  // zero: a flood
};

/// What each endpoint had of the relay's time, as parts of the whole run, and how many of the
/// light senders' turns came more than 10 ms late.
struct Outcome {
    std::vector<double> part;
    double lateLight = 0;
};

/// The relay's loop in simulated time: the sockets that have something waiting are read in
/// turn, one turn each, unless `RelayShares` holds their datagrams back; with `shared` false it
/// never does.
Outcome run(const std::vector<Flow>& flows, int receivers, bool shared) {
    RelayShares shares;
    Clock::time_point now{};
    const Clock::duration length = 3s, settle = 500ms;
    std::vector<Clock::time_point> resting(flows.size()), due(flows.size());
    std::vector<Clock::duration> used(static_cast<std::size_t>(receivers));
    std::size_t light = 0, late = 0, next = 0;
    const auto who = [](const Flow& f) {
        return f.from < 0 ? RelayShares::strangers() : sender(f.from);
    };
    while (now < Clock::time_point{} + length) {
        bool served = false;
        for (std::size_t k = 0; k < flows.size() && !served; ++k) {
            const std::size_t i = (next + k) % flows.size();
            const Flow& f = flows[i];
            const bool waiting = f.every == Clock::duration::zero() || due[i] <= now;
            if (!waiting || resting[i] > now)
                continue;
            if (shared) {
                if (const auto wait = shares.rest(endpoint(f.receiver), who(f), now);
                    wait > Clock::duration::zero()) {
                    resting[i] = now + wait;
                    continue;
                }
            }
            // A light sender's turn takes all that waits for it.
            Clock::duration turn = f.turn;
            if (f.every != Clock::duration::zero()) {
                const auto waited = (now - due[i]) / f.every + 1;
                ++light;
                late += now - due[i] > 10ms ? 1 : 0;
                due[i] += waited * f.every;
                turn *= waited;
            }
            now += turn;
            shares.charge(endpoint(f.receiver), who(f), turn, now);
            if (now > Clock::time_point{} + settle)
                used[static_cast<std::size_t>(f.receiver)] += turn;
            next = i + 1;
            served = true;
        }
        if (!served)
            now += 10us;  // nothing may be read: the relay waits
    }
    Outcome out;
    for (const auto u : used)
        out.part.push_back(std::chrono::duration<double>(u) / (length - settle));
    out.lateLight = light ? static_cast<double>(late) / static_cast<double>(light) : 0;
    return out;
}

/// A decoy (endpoint 1) that names sixteen flooders as its peers, each of whose turns is a
/// costly one of single datagrams, beside a paired transfer towards the library (endpoint 0)
/// that wants a tenth of the relay's time.
std::vector<Flow> decoyBesidePair(int strangers) {
    std::vector<Flow> flows{{.receiver = 0, .from = 0, .turn = 100us, .every = 1ms}};
    for (int n = 0; n < 16; ++n)
        flows.push_back({.receiver = 1, .from = 10 + n, .turn = 100us});
    // A stranger's socket, back from its rest, is read a few datagrams at a time.
    for (int n = 0; n < strangers; ++n)
        flows.push_back({.receiver = 1, .from = -1, .turn = 25us});
    return flows;
}

struct Case {
    std::string name;
    std::vector<Flow> flows;
    int receivers;
    /// Per endpoint: the least and most of the relay's time it should have.
    std::vector<std::pair<double, double>> bounds;
};

TEST(RelaySharesTest, EachEndpointHasItsPartOfTheRelaysTimeAndALightTransferAllItWants) {
    std::vector<Flow> recorderAmongStrangers{{.receiver = 0, .from = 0, .turn = 100us}};
    for (int n = 0; n < 240; ++n)
        recorderAmongStrangers.push_back({.receiver = 0, .from = -1, .turn = 50us});
    const std::vector<Case> cases{
        // The pair keeps the tenth it asks for; the decoy's crowd is held to what is left of
        // the half that forwarding may take.
        {"a decoy's sixteen named flooders beside a pair",
         decoyBesidePair(0),
         2,
         {{0.095, 0.105}, {0.3, 0.45}}},
        {"the same with 240 strangers flooding the decoy too",
         decoyBesidePair(240),
         2,
         {{0.095, 0.105}, {0.3, 0.45}}},
        // Two floods share the half evenly, however many senders each has.
        {"two endpoints flooded, by one sender and by sixteen",
         [] {
             std::vector<Flow> flows{{.receiver = 0, .from = 0, .turn = 100us}};
             for (int n = 0; n < 16; ++n)
                 flows.push_back({.receiver = 1, .from = 1 + n, .turn = 100us});
             return flows;
         }(),
         2,
         {{0.22, 0.28}, {0.22, 0.28}}},
        // An endpoint's own recorder and all its strangers share its part as two senders.
        {"a recorder among 240 strangers of its library",
         recorderAmongStrangers,
         1,
         {{0.45, 0.55}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome shared = run(c.flows, c.receivers, true);
        ASSERT_EQ(shared.part.size(), c.bounds.size());
        for (int r = 0; r < c.receivers; ++r) {
            EXPECT_GE(shared.part[static_cast<std::size_t>(r)],
                      c.bounds[static_cast<std::size_t>(r)].first)
                << "endpoint " << r;
            EXPECT_LE(shared.part[static_cast<std::size_t>(r)],
                      c.bounds[static_cast<std::size_t>(r)].second)
                << "endpoint " << r;
        }
        EXPECT_EQ(shared.lateLight, 0);
    }
}

TEST(RelaySharesTest, WithoutSharesTheDecoysCrowdTakesTheRelayFromThePair) {
    // The simulation itself tells the fault apart: the same loop that reads every socket in turn
    // gives the decoy all the relay's time the pair leaves, and the relay is never idle.
    const Outcome unshared = run(decoyBesidePair(240), 2, false);
    ASSERT_EQ(unshared.part.size(), 2u);
    EXPECT_GT(unshared.part[1], 0.85);
}

TEST(RelaySharesTest, ARecordersOwnTurnsAreNotHeldBackForTheStrangersOfItsLibrary) {
    RelayShares shares;
    Clock::time_point now{};
    // Two windows with the library flooded by strangers beyond the whole of forwarding's time:
    // the first tells the part, the second goes beyond it.
    for (int n = 0; n < 200; ++n) {
        now += 1ms;
        shares.charge(endpoint(0), RelayShares::strangers(), 1ms, now);
    }
    now += 1ms;
    shares.charge(endpoint(0), sender(0), 10us, now);
    shares.charge(endpoint(0), RelayShares::strangers(), 1ms, now);
    EXPECT_GT(shares.rest(endpoint(0), RelayShares::strangers(), now), Clock::duration::zero());
    EXPECT_EQ(shares.rest(endpoint(0), sender(0), now), Clock::duration::zero());
    // The strangers rest no longer than to the end of the window.
    EXPECT_LE(shares.rest(endpoint(0), RelayShares::strangers(), now), 100ms);
}

TEST(RelaySharesTest, NothingIsHeldBackAfterAQuietWindowAndForgottenEndpointsAreLetGo) {
    RelayShares shares;
    Clock::time_point now{};
    for (int n = 0; n < 200; ++n) {
        now += 1ms;
        shares.charge(endpoint(n % 50), sender(n), 1ms, now);
    }
    EXPECT_GT(shares.size(), 0u);
    now += 1s;
    EXPECT_EQ(shares.part(now), Clock::duration::max());
    EXPECT_EQ(shares.rest(endpoint(0), sender(0), now), Clock::duration::zero());
    EXPECT_EQ(shares.size(), 0u);
}

}  // namespace
}  // namespace quillmere::testing
