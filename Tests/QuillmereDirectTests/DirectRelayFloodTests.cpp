#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectFixture.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereDirect/Relay.hpp"
#include "QuillmereDirect/RelayWire.hpp"
#include "RelayFlood.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using relayFlood::RelayUser;
using relayFlood::SteadyClock;

asio::ip::udp::endpoint endpointOf(const std::string& hostPort) {
    const auto split = HostPort::split(hostPort);
    return {asio::ip::make_address(split->host), static_cast<std::uint16_t>(*split->number())};
}

class DirectRelayFloodTest : public DirectTest {
protected:
    /// The paired library and recorder, meeting only at a relay of their own, with the handshake
    /// done outside what a test times (the sink reads a first megabyte as a short upload).
    struct RelayedPair {
        std::vector<char> data = relayFlood::pattern(64 << 20);
        relayFlood::CheckingSink sink{data};
        std::string node, listen, whole = "whole " + std::to_string(data.size());
        std::unique_ptr<ChildRun> server, carrier;
    };

    /// Starts the pair; a failure is asserted here, and the caller stops on a fatal failure.
    void startRelayedPair(RelayedPair& pair) {
        startRelay();
        ASSERT_FALSE(relayAddress.empty());
        extraEnvironment["QUILLMERE_DIRECT_RELAY_ONLY"] = "1";
        pair.server = serve("library", pair.sink.port(), pair.node);
        pair.carrier = dial("recorder", pair.node, pair.listen);
        ASSERT_FALSE(pair.listen.empty());
        const std::vector<char> first(pair.data.begin(), pair.data.begin() + (1 << 20));
        ASSERT_EQ(relayFlood::upload(pair.listen, first).answer,
                  "damaged " + std::to_string(first.size()));
    }
};

// A stranger with a key of his own logs in, looks the library up (which is all it takes to be
// allowed to reach it) and sends datagrams at it through the relay as fast as he can, while the
// paired recorder uploads through the same relay: the upload arrives whole and is not held up
// for long. Unlimited, such a stranger made it take 25 to 100 times as long; with his allowance
// it takes about 1.1 to 1.8 times as long here. But his sending thread, the relay and both
// carriers share this machine's processors, and with twice as many busy processes as cores
// beside them a round took 8 to 16 times as long, so this checks only that the best of up to
// three rounds stays under 15 times, below the unlimited stranger's least (the flood benchmark
// measures the ratio itself). The two are timed in turn, each round the other way round, so
// that a busy machine weighs on both alike.
TEST_F(DirectRelayFloodTest, APairedUploadArrivesWholeAndSoonBesideAStrangersFullSpeedFlood) {
    RelayedPair pair;
    startRelayedPair(pair);
    if (HasFatalFailure())
        return;
    const auto& data = pair.data;
    const auto& node = pair.node;
    const auto& listen = pair.listen;
    const auto& whole = pair.whole;
    const auto relay = endpointOf(relayAddress);
    const RelayUser stranger("127.203.0.1");
    ASSERT_TRUE(stranger.logIn(relay));
    ASSERT_TRUE(stranger.lookUp(relay, parseNodeCode(node)));

    const auto alone = [&] {
        const auto u = relayFlood::upload(listen, data);
        EXPECT_EQ(u.answer, whole) << "the upload without the flood";
        return u.seconds;
    };
    const auto beside = [&] {
        std::atomic<bool> stop = false;
        auto flood = std::async(std::launch::async, [&] {
            return stranger.flood(relay, parseNodeCode(node), stop, 120s);
        });
        const auto u = relayFlood::upload(listen, data);
        stop = true;
        const auto sent = flood.get();
        EXPECT_EQ(u.answer, whole) << "the upload beside the flood";
        EXPECT_GT(sent, 0U);
        std::cout << "the stranger sent " << static_cast<double>(sent) / u.seconds
                  << " datagrams a second\n";
        return u.seconds;
    };
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = alone();
            b = beside();
        } else {
            b = beside();
            a = alone();
        }
        ASSERT_FALSE(HasFailure());
        const double ratio = b / a;
        best = round == 0 ? ratio : std::min(best, ratio);
        std::cout << "64 MiB through the relay: " << a << " s alone, " << b
                  << " s beside the stranger\n";
        if (best < 2)
            break;
    }
    EXPECT_LT(best, 15.0);
}

// Many logins of one stranger: 16 of one IP address (all it may hold) and 64 of one /24 (all
// that network may hold), each looking the library up and sending it large datagrams as fast as
// two threads can, beside the paired recorder's upload through the same relay. They share one
// allowance towards the library, and the library's resets to them are few and small, so the
// upload arrives whole; before, four such logins took all the library's allowance with its
// resets and the upload never arrived. How long it takes beside them is the flood benchmark's
// to measure: here the machine is shared, and only the whole upload is checked.
TEST_F(DirectRelayFloodTest, APairedUploadArrivesWholeBesideManyLoginsOfOneAddressOrNetwork) {
    RelayedPair pair;
    startRelayedPair(pair);
    if (HasFatalFailure())
        return;
    const auto& data = pair.data;
    const auto& node = pair.node;
    const auto& listen = pair.listen;
    const auto& whole = pair.whole;
    const auto relay = endpointOf(relayAddress);
    const auto library = parseNodeCode(node);

    struct Crowd {
        const char* what;
        int logins;
        std::function<std::string(int)> address;
    };
    const Crowd crowds[] = {
        {"16 logins of one address", 16, [](int) { return std::string("127.204.0.1"); }},
        {"64 logins of one /24", 64, [](int n) { return "127.205.0." + std::to_string(n + 1); }},
    };
    for (const auto& crowd : crowds) {
        SCOPED_TRACE(crowd.what);
        std::vector<std::unique_ptr<RelayUser>> users;
        for (int n = 0; n < crowd.logins; ++n) {
            users.push_back(std::make_unique<RelayUser>(crowd.address(n)));
            ASSERT_TRUE(users.back()->logIn(relay)) << n;
            ASSERT_TRUE(users.back()->lookUp(relay, library)) << n;
        }
        std::vector<const RelayUser*> halves[2];
        for (std::size_t i = 0; i < users.size(); ++i)
            halves[i % 2].push_back(users[i].get());

        const auto alone = relayFlood::upload(listen, data);
        EXPECT_EQ(alone.answer, whole) << "the upload without the crowd";
        std::atomic<bool> stop = false;
        std::vector<std::future<std::uint64_t>> floods;
        for (const auto& half : halves)
            floods.push_back(std::async(std::launch::async, [&, half] {
                return RelayUser::floodTogether(half, relay, library, stop, 120s);
            }));
        const auto beside = relayFlood::upload(listen, data);
        stop = true;
        std::uint64_t sent = 0;
        for (auto& f : floods)
            sent += f.get();
        EXPECT_EQ(beside.answer, whole) << "the upload beside the crowd";
        EXPECT_GT(sent, 0U);
        std::cout << crowd.what << ": 64 MiB through the relay in " << alone.seconds << " s alone, "
                  << beside.seconds << " s beside them; they sent "
                  << static_cast<double>(sent) / beside.seconds << " datagrams a second\n";
    }
}

// 256 logins of 256 /24 networks, each looking the library up and sending it full datagrams as
// fast as two threads can; then the same crowd aimed at a decoy login of the same relay, which
// names sixteen of them as its own peers. Beside each, the paired recorder's upload through the
// relay arrives whole, and a new recorder that dials the library for the first time during the
// flood reaches it. Before, every /24 had an allowance of its own towards the library, which
// added up: the upload took 20 to 70 times as long, and a flood at a decoy 30 to 58 times.
// How long it takes here is the flood benchmark's to measure.
TEST_F(DirectRelayFloodTest, APairedUploadAndAFirstContactGetThroughBesideACrowdOf256Networks) {
    RelayedPair pair;
    startRelayedPair(pair);
    if (HasFatalFailure())
        return;
    const auto relay = endpointOf(relayAddress);
    const auto library = parseNodeCode(pair.node);
    std::vector<std::unique_ptr<RelayUser>> crowd;
    for (int n = 0; n < 256; ++n) {
        crowd.push_back(std::make_unique<RelayUser>("127.206." + std::to_string(n) + ".1"));
        ASSERT_TRUE(crowd.back()->logIn(relay)) << n;
    }
    std::vector<NodePublicKey> named;
    for (std::size_t i = 0; i < relayWire::maxPeers; ++i)
        named.push_back(crowd[i]->publicKey());  // checked: 256 made above
    const RelayUser decoy("127.207.0.1");
    ASSERT_TRUE(decoy.logIn(relay, named));

    struct Target {
        const char* what;
        NodePublicKey key;
    };
    const Target targets[] = {{"the crowd at the library", library},
                              {"the crowd at a decoy", decoy.publicKey()}};
    int firstContact = 0;
    for (const auto& target : targets) {
        SCOPED_TRACE(target.what);
        for (std::size_t n = 0; n < crowd.size(); ++n)
            ASSERT_TRUE(crowd[n]->lookUp(relay, target.key)) << n;
        std::vector<const RelayUser*> halves[2];
        for (std::size_t i = 0; i < crowd.size(); ++i)
            halves[i % 2].push_back(crowd[i].get());
        const auto alone = relayFlood::upload(pair.listen, pair.data);
        EXPECT_EQ(alone.answer, pair.whole) << "the upload without the crowd";

        std::atomic<bool> stop = false;
        std::vector<std::future<std::uint64_t>> floods;
        for (const auto& half : halves)
            floods.push_back(std::async(std::launch::async, [&, half] {
                return RelayUser::floodTogether(half, relay, target.key, stop, 120s);
            }));
        const auto beside = relayFlood::upload(pair.listen, pair.data);
        // A recorder the library has never seen: its handshake comes as a stranger's datagrams.
        std::string listen;
        const auto newcomer = dial("newcomer" + std::to_string(firstContact++), pair.node, listen);
        std::string reached;
        if (!listen.empty()) {
            const std::vector<char> first(pair.data.begin(), pair.data.begin() + (64 << 10));
            reached = relayFlood::upload(listen, first).answer;
        }
        stop = true;
        std::uint64_t sent = 0;
        for (auto& f : floods)
            sent += f.get();
        EXPECT_EQ(beside.answer, pair.whole) << "the upload beside the crowd";
        EXPECT_EQ(reached, "damaged " + std::to_string(64 << 10)) << "the new recorder";
        EXPECT_GT(sent, 0U);
        std::cout << target.what << ": 64 MiB through the relay in " << alone.seconds
                  << " s alone, " << beside.seconds << " s beside it; the crowd sent "
                  << static_cast<double>(sent) / beside.seconds << " datagrams a second\n";
    }
}

// What the relay passes on from one login that sends as fast as it can: no more than its
// allowance a second, with a quarter of a second's worth in hand.
TEST_F(DirectRelayFloodTest, AStrangerHasNoMoreThanHisAllowanceForwarded) {
    startRelay();
    ASSERT_FALSE(relayAddress.empty());
    const auto relay = endpointOf(relayAddress);
    const RelayUser stranger("127.203.0.1"), accomplice("127.203.1.1");
    ASSERT_TRUE(stranger.logIn(relay));
    ASSERT_TRUE(accomplice.logIn(relay));
    ASSERT_TRUE(stranger.lookUp(relay, accomplice.publicKey()));

    std::atomic<bool> stopFlood = false, stopCount = false;
    auto counted = std::async(
        std::launch::async, [&] { return accomplice.count(stranger.publicKey(), stopCount, 30s); });
    const auto start = SteadyClock::now();
    auto flood = std::async(std::launch::async, [&] {
        return stranger.flood(relay, accomplice.publicKey(), stopFlood, 30s);
    });
    std::this_thread::sleep_for(1500ms);
    stopFlood = true;
    const auto sent = flood.get();
    const auto floodEnd = SteadyClock::now();
    std::this_thread::sleep_for(300ms);  // what the relay still had in its queue
    stopCount = true;
    const auto arrivals = counted.get();

    const Relay::Options allowance;
    // The time over which the datagrams counted really came, however long a busy machine made
    // the flood or the drain after it last.
    const double seconds =
        std::chrono::duration<double>(std::max(floodEnd, arrivals.last) - start).count();
    std::cout << "the stranger sent " << sent << " datagrams in "
              << std::chrono::duration<double>(floodEnd - start).count() << " s; "
              << arrivals.datagrams << " (" << arrivals.bytes << " bytes) were forwarded\n";
    EXPECT_GT(arrivals.datagrams, 0U) << "nothing was forwarded at all";
    EXPECT_LE(static_cast<double>(arrivals.datagrams),
              allowance.forwardDatagrams * (seconds + 0.25));
    EXPECT_LE(static_cast<double>(arrivals.bytes), allowance.forwardBytes * (seconds + 0.25));
}

}  // namespace
}  // namespace quillmere::testing
