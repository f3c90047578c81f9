#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <asio.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/Relay.hpp"
#include "QuillmereDirect/RelayLogins.hpp"
#include "QuillmereDirect/RelayWire.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere::testing {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The table alone, on a clock of the test's own.

using Admission = RelayLogins::Admission;
const RelayLogins::Clock::time_point t0{std::chrono::hours(1)};

udp::endpoint at(const std::string& address, std::uint16_t port = 4000) {
    return {asio::ip::make_address(address), port};
}

NodePublicKey keyNumber(int n) {
    NodePublicKey key{};
    key[0] = static_cast<std::uint8_t>(n);
    return key;
}

RelayLogins::Options smallTable() {
    RelayLogins::Options options;
    options.lifetime = 45s;
    options.maxLogins = 3;
    options.maxPerSource = 2;
    return options;
}

TEST(DirectRelayLoginsTests, ALoginLastsItsLifetimeFromItsLastRenewal) {
    struct Case {
        const char* what;
        std::optional<std::chrono::seconds> renewedAfter;
        RelayLogins::Clock::duration askedAfter;
        bool current;
    };
    const Case cases[] = {
        {"just logged in", std::nullopt, 0s, true},
        {"at the end of its lifetime", std::nullopt, 45s, true},
        {"just past it", std::nullopt, 45s + 1ns, false},
        {"long past it", std::nullopt, 3600s, false},
        {"renewed, past the first lifetime", 30s, 60s, true},
        {"renewed, at the end of the renewed one", 30s, 75s, true},
        {"renewed, past the renewed one", 30s, 75s + 1ns, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayLogins logins(smallTable());
        ASSERT_EQ(logins.logIn(keyNumber(1), at("10.0.0.1"), {}, t0), Admission::admitted);
        if (c.renewedAfter) {
            ASSERT_EQ(logins.logIn(keyNumber(1), at("10.0.0.1"), {}, t0 + *c.renewedAfter),
                      Admission::admitted);
        }
        const auto asked = t0 + c.askedAfter;
        EXPECT_EQ(logins.find(keyNumber(1), asked) != nullptr, c.current);
        EXPECT_EQ(logins.at(at("10.0.0.1"), asked) != nullptr, c.current);
    }
}

TEST(DirectRelayLoginsTests, LapsedLoginsGoInTheOrderOfTheirLastRenewal) {
    RelayLogins logins(smallTable());
    logins.logIn(keyNumber(1), at("10.0.0.1"), {}, t0);
    logins.logIn(keyNumber(2), at("10.0.1.1"), {}, t0 + 10s);
    logins.logIn(keyNumber(3), at("10.0.2.1"), {}, t0 + 20s);
    logins.logIn(keyNumber(1), at("10.0.0.1"), {}, t0 + 30s);  // the oldest renews

    EXPECT_FALSE(logins.find(keyNumber(2), t0 + 56s));
    EXPECT_TRUE(logins.find(keyNumber(3), t0 + 56s));
    EXPECT_TRUE(logins.find(keyNumber(1), t0 + 56s));
    EXPECT_EQ(logins.size(), 2U);
    EXPECT_FALSE(logins.find(keyNumber(3), t0 + 66s));
    EXPECT_TRUE(logins.find(keyNumber(1), t0 + 66s));
    EXPECT_FALSE(logins.find(keyNumber(1), t0 + 76s));
    EXPECT_EQ(logins.size(), 0U);
}

TEST(DirectRelayLoginsTests, AdmitsByTheTablesCapAndTheSourcesShare) {
    // The table holds 3, a source 2; the logins already held are made one second apart.
    struct Prior {
        int key;
        const char* address;
    };
    struct Case {
        const char* what;
        std::vector<Prior> held;
        int key;
        const char* address;
        RelayLogins::Clock::duration after;  // from the first login held
        Admission expected;
    };
    const std::vector<Prior> full = {{1, "10.0.0.1"}, {2, "10.0.1.1"}, {3, "10.0.2.1"}};
    const std::vector<Prior> sourceFull = {{1, "10.0.0.1"}, {2, "10.0.0.2"}};
    const std::vector<Prior> sourceFullV6 = {{1, "2001:db8:0:1::1"}, {2, "2001:db8:0:1::2"}};
    const std::vector<Prior> bothFull = {{1, "10.0.0.1"}, {2, "10.0.0.2"}, {3, "10.0.1.1"}};
    const Case cases[] = {
        {"a new login with room", {{1, "10.0.0.1"}}, 2, "10.0.1.1", 1s, Admission::admitted},
        {"a new login in a full table", full, 4, "10.0.3.1", 10s, Admission::tableFull},
        {"a new login once the oldest has lapsed", full, 4, "10.0.3.1", 46s, Admission::admitted},
        {"a renewal in a full table", full, 2, "10.0.1.1", 10s, Admission::admitted},
        {"a known key from a new address in a full table", full, 2, "10.0.3.1", 10s,
         Admission::admitted},
        {"a new key at a known address in a full table", full, 4, "10.0.1.1", 10s,
         Admission::addressTaken},
        {"a new key at an address whose login lapsed", full, 4, "10.0.0.1", 46s,
         Admission::admitted},
        {"a third from one /24", sourceFull, 3, "10.0.0.200", 10s, Admission::sourceFull},
        {"a new key at a known address of a full source", sourceFull, 3, "10.0.0.1", 10s,
         Admission::addressTaken},
        {"the next /24", sourceFull, 3, "10.0.1.1", 10s, Admission::admitted},
        {"a full source whose oldest lapsed", sourceFull, 3, "10.0.0.3", 46s, Admission::admitted},
        {"a key moving within its full source", sourceFull, 2, "10.0.0.3", 10s,
         Admission::admitted},
        {"a key moving into a full source", bothFull, 3, "10.0.0.3", 10s, Admission::sourceFull},
        {"a third from one IPv6 /64", sourceFullV6, 3, "2001:db8:0:1:ffff:ffff:ffff:ffff", 10s,
         Admission::sourceFull},
        {"the next IPv6 /64", sourceFullV6, 3, "2001:db8:0:2::1", 10s, Admission::admitted},
        {"an IPv4 /24 written as IPv4-mapped IPv6", sourceFull, 3, "::ffff:10.0.0.3", 10s,
         Admission::sourceFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayLogins logins(smallTable());
        auto when = t0;
        for (const auto& h : c.held) {
            ASSERT_EQ(logins.logIn(keyNumber(h.key), at(h.address), {}, when), Admission::admitted);
            when += 1s;
        }
        const auto now = t0 + c.after;
        EXPECT_EQ(logins.admits(keyNumber(c.key), at(c.address), now), c.expected);
        const std::size_t before = logins.size();
        EXPECT_EQ(logins.logIn(keyNumber(c.key), at(c.address), {}, now), c.expected);
        const RelayLogins::Login* found = logins.find(keyNumber(c.key), now);
        if (c.expected == Admission::admitted) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->address, at(c.address));
            EXPECT_EQ(logins.at(at(c.address), now), found);
            EXPECT_LE(logins.size(), smallTable().maxLogins);
        } else {
            EXPECT_EQ(logins.size(), before) << "a refused login changed the table";
            if (found) {
                EXPECT_NE(found->address, at(c.address));
            }
        }
    }
}

TEST(DirectRelayLoginsTests, ALoginTakesThePlaceOfTheKeysEarlierOneAndOfALapsedOneAtItsAddress) {
    RelayLogins logins(smallTable());
    logins.logIn(keyNumber(1), at("10.0.0.1"), {at("192.168.1.5", 7)}, t0);
    logins.logIn(keyNumber(2), at("10.0.1.1"), {}, t0);

    // Key 2 is current at its address: key 1 cannot take it, and nothing changes.
    EXPECT_EQ(logins.logIn(keyNumber(1), at("10.0.1.1"), {}, t0 + 1s), Admission::addressTaken);
    EXPECT_EQ(logins.size(), 2U);
    ASSERT_TRUE(logins.at(at("10.0.1.1"), t0 + 1s));
    EXPECT_EQ(logins.at(at("10.0.1.1"), t0 + 1s)->key, keyNumber(2));

    // Key 1 renews; key 2 lapses, and then key 1 moves to its address: its earlier login goes,
    // one login is left.
    ASSERT_EQ(logins.logIn(keyNumber(1), at("10.0.0.1"), {at("192.168.1.5", 7)}, t0 + 30s),
              Admission::admitted);
    ASSERT_EQ(logins.logIn(keyNumber(1), at("10.0.1.1"), {}, t0 + 46s), Admission::admitted);
    EXPECT_EQ(logins.size(), 1U);
    EXPECT_FALSE(logins.find(keyNumber(2), t0 + 46s));
    EXPECT_FALSE(logins.at(at("10.0.0.1"), t0 + 46s));
    const RelayLogins::Login* moved = logins.find(keyNumber(1), t0 + 46s);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->address, at("10.0.1.1"));
    EXPECT_TRUE(moved->offered.empty());

    // The source it left counts it no more: two new logins fit there.
    EXPECT_EQ(logins.logIn(keyNumber(3), at("10.0.0.1"), {}, t0 + 47s), Admission::admitted);
    EXPECT_EQ(logins.logIn(keyNumber(4), at("10.0.0.2"), {}, t0 + 47s), Admission::admitted);
}

TEST(DirectRelayLoginsTests, OneAddressHoldsOnlyItsPartOfItsNetworksShare) {
    RelayLogins::Options options;  // 64 to a /24, 16 to one address
    RelayLogins logins(options);
    // One host with 70 ports.
    int admitted = 0;
    for (int port = 0; port < 70; ++port)
        if (logins.logIn(keyNumber(port + 1),
                         at("10.9.0.1", static_cast<std::uint16_t>(5000 + port)), {},
                         t0) == Admission::admitted)
            ++admitted;
    EXPECT_EQ(admitted, static_cast<int>(options.maxPerAddress));
    EXPECT_EQ(logins.admits(keyNumber(200), at("10.9.0.1", 6000), t0 + 1s), Admission::addressFull);
    EXPECT_EQ(logins.admits(keyNumber(200), at("::ffff:10.9.0.1", 6000), t0 + 1s),
              Admission::addressFull);
    // One of the host's own logins may still move to another of its ports.
    EXPECT_EQ(logins.admits(keyNumber(1), at("10.9.0.1", 6000), t0 + 1s), Admission::admitted);

    // Its neighbours keep the rest of the share, also one whose login lapsed and comes back.
    ASSERT_EQ(logins.logIn(keyNumber(100), at("10.9.0.2"), {}, t0), Admission::admitted);
    for (int n = 0; n < 16; ++n)  // the host renews all along
        logins.logIn(keyNumber(n + 1), at("10.9.0.1", static_cast<std::uint16_t>(5000 + n)), {},
                     t0 + 40s);
    EXPECT_FALSE(logins.find(keyNumber(100), t0 + 46s));
    EXPECT_EQ(logins.logIn(keyNumber(100), at("10.9.0.2"), {}, t0 + 46s), Admission::admitted);
    int neighbours = 1;
    for (int n = 3; n < 100; ++n)
        if (logins.logIn(keyNumber(100 + n), at("10.9.0." + std::to_string(n)), {}, t0 + 46s) ==
            Admission::admitted)
            ++neighbours;
    EXPECT_EQ(neighbours, static_cast<int>(options.maxPerSource - options.maxPerAddress));
}

// A relay on a dual-stack socket sees an IPv4 endpoint as ::ffff:a.b.c.d. That must be the
// IPv4 address itself: its login there, its address's and its /24's bounds and the allowances
// of both, never a fresh /64 (and a fresh allowance) of an IPv6 network.
TEST(DirectRelayLoginsTests, AnIPv4MappedAddressIsTheIPv4AddressItIs) {
    for (const auto& [given, mapped] :
         {std::pair{"10.0.0.1", "::ffff:10.0.0.1"}, std::pair{"::ffff:10.0.0.1", "10.0.0.1"}}) {
        SCOPED_TRACE(std::string("logged in as ") + given + ", then asked as " + mapped);
        EXPECT_EQ(RelayLogins::canonical(at(mapped)), at("10.0.0.1"));
        EXPECT_EQ(RelayLogins::canonical(at("2001:db8::1")), at("2001:db8::1"));
        EXPECT_EQ(RelayLogins::sourceOf(at(mapped)), RelayLogins::sourceOf(at("10.0.0.1")));
        EXPECT_EQ(RelayLogins::hostOf(at(mapped)), RelayLogins::hostOf(at("10.0.0.1")));
        EXPECT_EQ(RelayLogins::networksOf(at(mapped)).count, 1U);

        RelayLogins::Options options;
        options.maxPerSource = 2;
        options.maxPerAddress = 1;
        options.forwardDatagrams = 100;  // 25 in hand towards each peer
        options.forwardBytes = 1e9;
        RelayLogins logins(options);
        ASSERT_EQ(logins.logIn(keyNumber(1), at(given), {}, t0), Admission::admitted);
        const RelayLogins::Login* login = logins.at(at(mapped), t0);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->key, keyNumber(1));
        EXPECT_EQ(login->address, at("10.0.0.1"));
        // The same address and port: a renewal of its own key, taken from anyone else.
        EXPECT_EQ(logins.admits(keyNumber(1), at(mapped), t0 + 1s, t0 - 1s), Admission::admitted);
        EXPECT_EQ(logins.admits(keyNumber(2), at(mapped), t0 + 1s), Admission::addressTaken);
        // Another port of the same host, and then the /24, are full in either form.
        EXPECT_EQ(logins.admits(keyNumber(2), at(mapped, 4001), t0 + 1s), Admission::addressFull);
        ASSERT_EQ(logins.logIn(keyNumber(3), at("::ffff:10.0.0.2"), {}, t0), Admission::admitted);
        EXPECT_EQ(logins.admits(keyNumber(4), at("10.0.0.3"), t0 + 1s), Admission::sourceFull);
        EXPECT_EQ(logins.admits(keyNumber(4), at("::ffff:10.0.0.3"), t0 + 1s),
                  Admission::sourceFull);
        EXPECT_EQ(logins.size(), 2U);

        // One allowance towards a peer for the /24, whichever form its datagrams come in.
        ASSERT_EQ(logins.logIn(keyNumber(9), at("10.0.9.1"), {}, t0), Admission::admitted);
        logins.noteLookup(at(mapped), keyNumber(9), t0);
        logins.noteLookup(at("10.0.0.2"), keyNumber(9), t0);
        int passed = 0;
        for (int n = 0; n < 40; ++n) {
            const auto ends =
                logins.forward(at(n % 2 ? mapped : "::ffff:10.0.0.2"), keyNumber(9), 10, t0);
            if (ends) {
                ++passed;
                EXPECT_TRUE(ends->from->address.address().is_v4());
            }
        }
        EXPECT_EQ(passed, 25);
    }
}

TEST(DirectRelayLoginsTests, ALoginHasForwardedOnlyToWhomOneEndLookedUpAndWithinItsAllowance) {
    RelayLogins::Options options;
    options.forwardDatagrams = 100;  // 25 in hand
    options.forwardBytes = 10'000;   // 2,500 in hand
    RelayLogins logins(options);
    const auto dialer = at("10.0.0.1"), library = at("10.0.1.1"), stranger = at("10.0.2.1");
    logins.logIn(keyNumber(1), dialer, {}, t0);
    logins.logIn(keyNumber(2), library, {}, t0);
    logins.logIn(keyNumber(3), stranger, {}, t0);

    struct Case {
        const char* what;
        RelayLogins::Address from;
        int to;
        bool forwarded;
    };
    const auto check = [&](const std::vector<Case>& cases, RelayLogins::Clock::time_point now) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto ends = logins.forward(c.from, keyNumber(c.to), 10, now);
            EXPECT_EQ(ends.has_value(), c.forwarded);
            if (ends) {
                EXPECT_EQ(ends->from->address, c.from);
                EXPECT_EQ(ends->to->key, keyNumber(c.to));
            }
        }
    };
    check({{"before any look-up", dialer, 2, false}}, t0);
    logins.noteLookup(dialer, keyNumber(2), t0);
    check(
        {
            {"to the one it looked up", dialer, 2, true},
            {"back from the one looked up", library, 1, true},
            {"to a key nobody looked up", dialer, 3, false},
            {"from a stranger to the library", stranger, 2, false},
            {"from an address not logged in", at("10.0.3.1"), 2, false},
        },
        t0);
    // A look-up is what makes a stranger a peer: from then on its allowance is what limits it.
    logins.noteLookup(stranger, keyNumber(2), t0);
    int passed = 0;
    for (int n = 0; n < 100; ++n)
        passed += logins.forward(stranger, keyNumber(2), 10, t0).has_value() ? 1 : 0;
    EXPECT_EQ(passed, 25);
    // Its allowance is its own: the others' datagrams still go.
    check({{"the dialer beside the flood", dialer, 2, true}}, t0);
    // A tenth of a second gives back a tenth of a second's worth.
    passed = 0;
    for (int n = 0; n < 100; ++n)
        passed += logins.forward(stranger, keyNumber(2), 10, t0 + 100ms).has_value() ? 1 : 0;
    EXPECT_EQ(passed, 10);
    // Bytes count as well: one datagram larger than what is left of them does not go.
    EXPECT_FALSE(logins.forward(stranger, keyNumber(2), 3000, t0 + 10s));
    EXPECT_TRUE(logins.forward(stranger, keyNumber(2), 2000, t0 + 10s));

    // A key that moves to another port keeps what it looked up and what it has used.
    ASSERT_EQ(logins.logIn(keyNumber(3), at("10.0.2.1", 4001), {}, t0 + 10s), Admission::admitted);
    EXPECT_TRUE(logins.forward(at("10.0.2.1", 4001), keyNumber(2), 400, t0 + 10s));
    EXPECT_FALSE(logins.forward(at("10.0.2.1", 4001), keyNumber(2), 400, t0 + 10s));
}

TEST(DirectRelayLoginsTests, WhatALoginSendsOnePeerComesOutOfItsAllowanceTowardsThatPeer) {
    RelayLogins::Options options;
    options.forwardDatagrams = 100;  // 25 in hand towards each peer
    options.forwardBytes = 1'000'000;
    options.peersAtFullRate = 2;  // 50 in hand towards all together
    RelayLogins logins(options);
    const auto library = at("10.0.1.1");
    for (int n = 1; n <= 4; ++n)
        logins.logIn(keyNumber(n), at("10.0." + std::to_string(n) + ".1"), {}, t0);
    for (int n = 2; n <= 4; ++n)
        logins.noteLookup(at("10.0." + std::to_string(n) + ".1"), keyNumber(1), t0);
    const auto sent = [&](int to, int count) {
        int passed = 0;
        for (int i = 0; i < count; ++i)
            passed += logins.forward(library, keyNumber(to), 10, t0).has_value() ? 1 : 0;
        return passed;
    };
    // The library answers a stranger's flood until its allowance towards him is spent; its own
    // peer is still answered, until what it may send to all of them is spent too.
    EXPECT_EQ(sent(3, 100), 25);
    EXPECT_EQ(sent(2, 100), 25);
    EXPECT_EQ(sent(4, 100), 0);
}

TEST(DirectRelayLoginsTests, TheNextDatagramOfAPairIsRefusedOnceTheTableNoLongerAllowsIt) {
    // One datagram from the dialer to the library passes; then the table changes, and the next
    // one between the same two must see the change. The library logged in first.
    const auto t1 = t0 + 10s;
    const auto dialer = at("10.0.0.1"), library = at("10.0.1.1");
    struct Case {
        const char* what;
        std::function<void(RelayLogins&)> change;
        RelayLogins::Clock::time_point then;
        RelayLogins::Address from;
        bool forwarded;
        RelayLogins::Address peerAt;  // where the datagram goes, when it does
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](RelayLogins&) {}, t1, dialer, true, library},
        {"the library's login lapsed", [](RelayLogins&) {}, t0 + 46s, dialer, false, {}},
        {"the library moved to another port",
         [&](RelayLogins& l) { l.logIn(keyNumber(2), at("10.0.1.1", 4001), {}, t1); }, t1, dialer,
         true, at("10.0.1.1", 4001)},
        {"another key tried to log in at the library's address",
         [&](RelayLogins& l) { l.logIn(keyNumber(5), library, {}, t1); }, t1, dialer, true,
         library},
        // A key moves on a challenge handed out after its last login, so a second later.
        {"the dialer moved to another port, from its old one",
         [&](RelayLogins& l) { l.logIn(keyNumber(1), at("10.0.0.1", 4001), {}, t1 + 1s); },
         t1 + 1s,
         dialer,
         false,
         {}},
        {"the dialer moved to another port, from its new one",
         [&](RelayLogins& l) { l.logIn(keyNumber(1), at("10.0.0.1", 4001), {}, t1 + 1s); }, t1 + 1s,
         at("10.0.0.1", 4001), true, library},
        {"another key tried to log in at the dialer's address",
         [&](RelayLogins& l) { l.logIn(keyNumber(6), dialer, {}, t1); }, t1, dialer, true, library},
        {"the dialer's look-up was pushed out by newer ones",
         [&](RelayLogins& l) {
             for (int n = 0; n < static_cast<int>(RelayLogins::maxLookedUp); ++n)
                 l.noteLookup(dialer, keyNumber(100 + n), t1);
         },
         t1,
         dialer,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayLogins logins(RelayLogins::Options{});
        logins.logIn(keyNumber(2), library, {}, t0);
        logins.logIn(keyNumber(1), dialer, {}, t1);
        logins.noteLookup(dialer, keyNumber(2), t1);
        ASSERT_TRUE(logins.forward(dialer, keyNumber(2), 10, t1));
        c.change(logins);
        const auto ends = logins.forward(c.from, keyNumber(2), 10, c.then);
        ASSERT_EQ(ends.has_value(), c.forwarded);
        if (ends) {
            EXPECT_EQ(ends->from->address, c.from);
            EXPECT_EQ(ends->from->key, keyNumber(1));
            EXPECT_EQ(ends->to->address, c.peerAt);
        }
    }
}

TEST(DirectRelayLoginsTests, DatagramsToTwoPeersInTurnComeOutOfEachOnesOwnAllowance) {
    RelayLogins::Options options;
    options.forwardDatagrams = 100;  // 25 in hand towards each peer
    options.forwardBytes = 1'000'000;
    RelayLogins logins(options);
    const auto library = at("10.0.1.1");
    for (int n = 1; n <= 3; ++n)
        logins.logIn(keyNumber(n), at("10.0." + std::to_string(n) + ".1"), {}, t0);
    for (int n = 2; n <= 3; ++n)
        logins.noteLookup(at("10.0." + std::to_string(n) + ".1"), keyNumber(1), t0);
    // Runs of one, two and three datagrams to each in turn: every datagram is charged to the
    // peer it goes to.
    int toTwo = 0, toThree = 0;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 1 + round % 3; ++i)
            toTwo += logins.forward(library, keyNumber(2), 10, t0).has_value() ? 1 : 0;
        for (int i = 0; i < 1 + (round + 1) % 3; ++i)
            toThree += logins.forward(library, keyNumber(3), 10, t0).has_value() ? 1 : 0;
    }
    EXPECT_EQ(toTwo, 19);
    EXPECT_EQ(toThree, 20);
    // Then only one of them: it gets the rest of its own share.
    int more = 0;
    for (int i = 0; i < 20; ++i)
        more += logins.forward(library, keyNumber(2), 10, t0).has_value() ? 1 : 0;
    EXPECT_EQ(more, 6);
}

TEST(DirectRelayLoginsTests, IPv6SitesHoldOnlyTheirShareAtTheirSlash56AndSlash48) {
    RelayLogins::Options options;
    options.maxPerSource = 4;
    options.maxPerAddress = 4;
    options.maxPer56 = 8;
    options.maxPer48 = 12;
    RelayLogins logins(options);
    // Addresses of one /48, each /64 of it full, the /64s spread over the /56s as a site may
    // spread them.
    const auto address = [](int site56, int net64, int host) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:1:%02x%02x::%x", site56, net64, host + 1);
        return at(text);
    };
    int key = 1;
    const auto fill = [&](int site56, int net64) {
        int admitted = 0;
        for (int host = 0; host < 6; ++host)
            admitted += logins.logIn(keyNumber(key++), address(site56, net64, host), {}, t0) ==
                                Admission::admitted
                            ? 1
                            : 0;
        return admitted;
    };
    struct Case {
        int site56, net64;
        int admitted;  // of six hosts
    };
    const Case cases[] = {
        {0, 0, 4},             // the /64's share
        {0, 1, 4},             // another /64 of the same /56: the /56 is full now
        {0, 2, 0}, {1, 0, 4},  // another /56 of the /48: the /48 is full now
        {2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.site56) + "/" + std::to_string(c.net64));
        EXPECT_EQ(fill(c.site56, c.net64), c.admitted);
    }
    EXPECT_EQ(logins.admits(keyNumber(999), at("2001:db8:1:ff00::1"), t0), Admission::sourceFull);
    // Another /48 has its own share.
    EXPECT_EQ(logins.logIn(keyNumber(999), at("2001:db8:2::1"), {}, t0), Admission::admitted);
    // A login that lapses gives its place back to every network it counted in.
    EXPECT_EQ(logins.logIn(keyNumber(1000), at("2001:db8:1:0200::1"), {}, t0 + 46s),
              Admission::admitted);
}

TEST(DirectRelayLoginsTests, AKeyMovesOnlyOnAChallengeHandedOutAfterItsLogin) {
    RelayLogins logins(RelayLogins::Options{});
    const auto home = at("10.0.1.1"), elsewhere = at("10.0.1.1", 4001);
    ASSERT_EQ(logins.logIn(keyNumber(2), home, {}, t0 + 10s, t0 + 9s), Admission::admitted);
    struct Case {
        const char* what;
        RelayLogins::Clock::time_point challenged;
        Admission expected;
    };
    const Case cases[] = {
        {"a login captured before the key's last one", t0 + 5s, Admission::unproven},
        {"one handed out as the key logged in", t0 + 10s, Admission::unproven},
        {"a fresh challenge answered from the new address", t0 + 11s, Admission::admitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logins.admits(keyNumber(2), elsewhere, t0 + 12s, c.challenged), c.expected);
    }
    // A renewal where it is takes any challenge the relay still accepts.
    EXPECT_EQ(logins.logIn(keyNumber(2), home, {}, t0 + 12s, t0 + 5s), Admission::admitted);
    EXPECT_EQ(logins.logIn(keyNumber(2), elsewhere, {}, t0 + 13s, t0 + 12s), Admission::unproven);
    EXPECT_EQ(logins.find(keyNumber(2), t0 + 13s)->address, home);
    EXPECT_EQ(logins.logIn(keyNumber(2), elsewhere, {}, t0 + 13s, t0 + 12s + 1ms),
              Admission::admitted);
    EXPECT_EQ(logins.find(keyNumber(2), t0 + 13s)->address, elsewhere);
}

TEST(DirectRelayLoginsTests, AllLoginsOfOneAddressOrNetworkShareOneAllowanceTowardsAPeer) {
    RelayLogins::Options options;
    options.forwardDatagrams = 100;  // 25 in hand towards each peer
    options.forwardBytes = 1e9;
    options.maxPerSource = 256;
    options.maxPerAddress = 64;
    const auto library = at("10.0.9.1");
    struct Case {
        const char* what;
        int logins;
        std::function<RelayLogins::Address(int)> address;
        int forwarded;  // of 100 datagrams from each login
    };
    const Case cases[] = {
        {"one login", 1, [](int) { return at("10.1.0.1"); }, 25},
        {"16 logins of one address", 16,
         [](int n) { return at("10.1.0.1", static_cast<std::uint16_t>(5000 + n)); }, 25},
        {"64 logins of one /24", 64, [](int n) { return at("10.1.0." + std::to_string(n + 1)); },
         25},
        {"16 logins of one /64", 16, [](int n) { return at("2001:db8::" + std::to_string(n + 1)); },
         25},
        {"16 logins of one /48, each of its own /64", 16,
         [](int n) { return at("2001:db8:0:" + std::to_string(n + 1) + "::1"); }, 25},
        {"4 logins of four /24s", 4, [](int n) { return at("10.1." + std::to_string(n) + ".1"); },
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayLogins logins(options);
        ASSERT_EQ(logins.logIn(keyNumber(1), library, {}, t0), Admission::admitted);
        for (int n = 0; n < c.logins; ++n) {
            ASSERT_EQ(logins.logIn(keyNumber(100 + n), c.address(n), {}, t0), Admission::admitted);
            logins.noteLookup(c.address(n), keyNumber(1), t0);
        }
        int forwarded = 0;
        for (int round = 0; round < 100; ++round)
            for (int n = 0; n < c.logins; ++n)
                forwarded += logins.forward(c.address(n), keyNumber(1), 10, t0) ? 1 : 0;
        EXPECT_EQ(forwarded, c.forwarded);
        // What the library sends back to each comes out of its own allowances.
        EXPECT_TRUE(logins.forward(library, keyNumber(100), 10, t0));
    }
}

/// A key told apart by two bytes, for more logins than `keyNumber` makes.
NodePublicKey keyOf(int group, int n) {
    NodePublicKey key{};
    key[0] = static_cast<std::uint8_t>(group);
    key[1] = static_cast<std::uint8_t>(n);
    key[2] = static_cast<std::uint8_t>(n >> 8);
    return key;
}

/// Logs in `count` strangers, `perNetwork` to an IPv4 /24 from 10.3.0.0 on, each of which looks
/// `target` up; gives their addresses.
std::vector<RelayLogins::Address> logInStrangers(RelayLogins& logins, int count, int perNetwork,
                                                 const NodePublicKey& target,
                                                 RelayLogins::Clock::time_point now) {
    std::vector<RelayLogins::Address> out;
    for (int n = 0; n < count; ++n) {
        const int network = n / perNetwork;
        const auto address =
            at("10." + std::to_string(3 + network / 256) + "." + std::to_string(network % 256) +
               "." + std::to_string(1 + n % perNetwork));
        out.push_back(address);
        EXPECT_EQ(logins.logIn(keyOf(200, n), address, {}, now), Admission::admitted) << n;
        logins.noteLookup(address, target, now);
    }
    return out;
}

// Strangers send an endpoint datagrams as fast as they can, from one network or from 256,
// tiny or full: all of them together have no more than the strangers' allowance forwarded, in
// datagrams and in bytes (a table that counted only one of the two let tiny datagrams, or full
// ones, through), while the endpoint's own peer beside them has all it sends forwarded.
TEST(DirectRelayLoginsTests, AllStrangersTogetherHaveNoMoreThanTheirAllowanceForwarded) {
    struct Case {
        const char* what;
        int strangers, perNetwork;
        std::size_t size;
    };
    const Case cases[] = {
        {"16 of one network, 30-byte datagrams", 16, 16, 30},
        {"16 of one network, full datagrams", 16, 16, 1300},
        {"256 networks, 30-byte datagrams", 256, 1, 30},
        {"256 networks, full datagrams", 256, 1, 1300},
    };
    RelayLogins::Options options;
    options.forwardDatagrams = 1e6;  // no other allowance comes near
    options.forwardBytes = 1e9;
    options.strangerDatagrams = 400;
    options.strangerBytes = 40'000;
    constexpr int steps = 200;  // of 10 ms: two seconds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayLogins logins(options);
        const auto library = at("10.1.0.1"), recorder = at("10.2.0.1");
        ASSERT_EQ(logins.logIn(keyNumber(1), recorder, {}, t0, t0, {keyNumber(2)}),
                  Admission::admitted);
        ASSERT_EQ(logins.logIn(keyNumber(2), library, {}, t0, t0, {keyNumber(1)}),
                  Admission::admitted);
        logins.noteLookup(recorder, keyNumber(2), t0);
        const auto strangers = logInStrangers(logins, c.strangers, c.perNetwork, keyNumber(2), t0);
        double datagrams = 0, bytes = 0;
        int peerSent = 0, peerForwarded = 0;
        for (int step = 1; step <= steps; ++step) {
            const auto now = t0 + step * 10ms;
            for (const auto& stranger : strangers)
                for (int i = 0; i < 20; ++i)
                    if (const auto ends = logins.forward(stranger, keyNumber(2), c.size, now)) {
                        EXPECT_FALSE(ends->listed);
                        datagrams += 1;
                        bytes += static_cast<double>(c.size);
                    }
            for (int i = 0; i < 10; ++i, ++peerSent)
                if (const auto ends = logins.forward(recorder, keyNumber(2), 1300, now)) {
                    EXPECT_TRUE(ends->listed);
                    ++peerForwarded;
                }
        }
        const double seconds = steps * 0.01;
        EXPECT_GT(datagrams, 0);
        EXPECT_LE(datagrams, options.strangerDatagrams * (seconds + 0.5));
        EXPECT_LE(bytes, options.strangerBytes * (seconds + 0.5));
        EXPECT_EQ(peerForwarded, peerSent);
    }
}

// 256 networks flood an endpoint; a recorder of a new network, not yet the endpoint's peer,
// sends a handshake's first datagram now and then: each is forwarded. With one allowance for all
// strangers and no share for each network, the flood spent it before every one of them.
TEST(DirectRelayLoginsTests, ANewNetworksFirstContactPassesBesideAFloodFromManyNetworks) {
    RelayLogins logins(RelayLogins::Options{});
    const auto library = at("10.1.0.1"), newcomer = at("10.2.0.1");
    ASSERT_EQ(logins.logIn(keyNumber(2), library, {}, t0), Admission::admitted);
    ASSERT_EQ(logins.logIn(keyNumber(1), newcomer, {}, t0), Admission::admitted);
    logins.noteLookup(newcomer, keyNumber(2), t0);
    const auto strangers = logInStrangers(logins, 256, 1, keyNumber(2), t0);
    int tried = 0, passed = 0;
    for (int step = 1; step <= 300; ++step) {
        const auto now = t0 + step * 10ms;
        for (const auto& stranger : strangers)
            for (int i = 0; i < 20; ++i)
                logins.forward(stranger, keyNumber(2), 1300, now);
        if (step >= 100 && step % 30 == 0) {
            ++tried;
            passed += logins.forward(newcomer, keyNumber(2), 1200, now) ? 1 : 0;
        }
    }
    EXPECT_EQ(passed, tried);
}

// Strangers who flood a decoy that names them all as its peers: what they all have forwarded to
// it is held to what one login may send, however many they are.
TEST(DirectRelayLoginsTests, WhatAllSendersTogetherHaveForwardedToOneEndpointIsBounded) {
    RelayLogins::Options options;
    options.forwardDatagrams = 100;
    options.forwardBytes = 100'000;
    options.peersAtFullRate = 4;
    RelayLogins logins(options);
    const auto decoy = at("10.1.0.1");
    std::vector<NodePublicKey> named;
    for (int n = 0; n < 16; ++n)
        named.push_back(keyOf(200, n));
    ASSERT_EQ(logins.logIn(keyNumber(2), decoy, {}, t0, t0, named), Admission::admitted);
    const auto senders = logInStrangers(logins, 16, 1, keyNumber(2), t0);
    struct Case {
        const char* what;
        std::size_t size;
    };
    const Case cases[] = {{"30-byte datagrams", 30}, {"full datagrams", 1300}};
    auto now = t0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A second apart, so that every allowance is full again.
        now += 10s;
        const auto start = now;
        double datagrams = 0, bytes = 0;
        for (int step = 1; step <= 200; ++step) {
            now = start + step * 10ms;
            for (const auto& sender : senders)
                for (int i = 0; i < 10; ++i)
                    if (const auto ends = logins.forward(sender, keyNumber(2), c.size, now)) {
                        EXPECT_TRUE(ends->listed);
                        datagrams += 1;
                        bytes += static_cast<double>(c.size);
                    }
        }
        // Each could have had its own allowance forwarded: sixteen times what one may send.
        EXPECT_GT(datagrams, 0);
        EXPECT_LE(datagrams, options.peersAtFullRate * options.forwardDatagrams * 2.25);
        EXPECT_LE(bytes, options.peersAtFullRate * options.forwardBytes * 2.25);
    }
}

// The relay gives the peers an endpoint named a turn between them: the table tells, with each
// datagram it lets pass, how many of those peers sent that endpoint datagrams in the last second
// or so. Strangers are not counted, and a peer counts once however much it sends.
TEST(DirectRelayLoginsTests, EachForwardTellsHowManyOfItsNamedPeersSendTheReceiver) {
    RelayLogins logins(RelayLogins::Options{});
    const auto decoy = at("10.1.0.1");
    std::vector<NodePublicKey> named;
    for (int n = 0; n < 16; ++n)
        named.push_back(keyOf(200, n));
    ASSERT_EQ(logins.logIn(keyNumber(2), decoy, {}, t0, t0, named), Admission::admitted);
    const auto senders = logInStrangers(logins, 16, 1, keyNumber(2), t0);
    const auto stranger = at("10.200.0.1");
    ASSERT_EQ(logins.logIn(keyNumber(3), stranger, {}, t0), Admission::admitted);
    logins.noteLookup(stranger, keyNumber(2), t0);

    struct Case {
        const char* what;
        RelayLogins::Address from;
        RelayLogins::Clock::duration at;
        bool listed;
        std::size_t peers;
    };
    ASSERT_EQ(senders.size(), 16U);
    const Case cases[] = {
        {"the first named peer", senders[0], 0s, true, 1},
        {"the first again", senders[0], 0s, true, 1},
        {"a stranger", stranger, 0s, false, 1},
        {"the second named peer", senders[1], 0s, true, 2},
        {"the first in the next second: the one before still counts", senders[0], 1s, true, 2},
        {"the third in that second", senders[2], 1500ms, true, 2},
        {"the fourth in that second", senders[3], 1600ms, true, 3},
        {"the first in the second after", senders[0], 2500ms, true, 3},
        {"after two quiet seconds the first alone", senders[0], 5s, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ends = logins.forward(c.from, keyNumber(2), 100, t0 + c.at);
        ASSERT_TRUE(ends);
        EXPECT_EQ(ends->listed, c.listed);
        EXPECT_EQ(ends->receiverPeers, c.peers);
    }
}

// A login seen on the way and sent again renews its key's login, but cannot give back the peers
// or addresses a later login replaced.
TEST(DirectRelayLoginsTests, ALoginSentAgainDoesNotUndoWhatALaterOneNamed) {
    RelayLogins logins(RelayLogins::Options{});
    const auto library = at("10.1.0.1");
    const std::vector<NodePublicKey> before{keyNumber(7)}, after{keyNumber(8)};
    ASSERT_EQ(logins.logIn(keyNumber(2), library, {at("192.168.1.5", 7)}, t0, t0, before),
              Admission::admitted);
    ASSERT_EQ(logins.logIn(keyNumber(2), library, {}, t0 + 5s, t0 + 5s, after),
              Admission::admitted);
    // The first login again, on its older challenge.
    ASSERT_EQ(logins.logIn(keyNumber(2), library, {at("192.168.1.5", 7)}, t0 + 6s, t0, before),
              Admission::admitted);
    const RelayLogins::Login* login = logins.find(keyNumber(2), t0 + 6s);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->peers, after);
    EXPECT_TRUE(login->offered.empty());
    EXPECT_EQ(login->renewed, t0 + 6s);
}

// The relay itself, on loopback.

/// A relay of the test's own on 127.0.0.1 (or `address`), on a thread of its own, as qm-relay
/// runs it.
class RunningRelay {
public:
    explicit RunningRelay(Relay::Options options, const std::string& address = "127.0.0.1")
        : relay_(io_, udp::endpoint(asio::ip::make_address(address), 0), options) {
        relay_.start();
        thread_ = std::thread(quillmere::testing::failuresReported([this] { io_.run(); }));
    }
    ~RunningRelay() {
        io_.stop();
        thread_.join();
    }
    udp::endpoint address() const { return relay_.localEndpoint(); }

private:
    asio::io_context io_{1};
    Relay relay_;
    std::thread thread_;
};

/// One endpoint's UDP socket on a loopback address of its own (all of 127.0.0.0/8 is this
/// computer, and ::1), speaking the relay's messages.
class Endpoint {
public:
    explicit Endpoint(const std::string& address) : Endpoint(address, NodeKey::generate()) {}
    /// With a key given: the same endpoint at another address.
    Endpoint(const std::string& address, NodeKey key) : key_(std::move(key)) {
        const udp::endpoint local(asio::ip::make_address(address), 0);
        fd_ = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, local.data(), static_cast<socklen_t>(local.size())) != 0)
            throw std::runtime_error("cannot bind " + address);
    }
    /// A socket that shares its address with others of the same kind: bound to `at` (port 0:
    /// one the system chooses) and, when `relay` is given, connected to it, so that it rather
    /// than the others gets what the relay sends to that address, as someone on the path who
    /// reads and forges its datagrams would.
    Endpoint(const udp::endpoint& at, NodeKey key, std::optional<udp::endpoint> relay)
        : key_(std::move(key)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            ::bind(fd_, at.data(), static_cast<socklen_t>(at.size())) != 0 ||
            (relay && ::connect(fd_, relay->data(), static_cast<socklen_t>(relay->size())) != 0))
            throw std::runtime_error("cannot bind " + at.address().to_string());
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint() { ::close(fd_); }

    const NodeKey& key() const { return key_; }
    udp::endpoint local() const {
        udp::endpoint bound;
        auto length = static_cast<socklen_t>(bound.capacity());
        ::getsockname(fd_, bound.data(), &length);
        bound.resize(length);
        return bound;
    }

    void send(const udp::endpoint& to, const relayWire::Message& m) const {
        send(to, relayWire::encode(m));
    }
    void send(const udp::endpoint& to, const std::vector<std::uint8_t>& bytes) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), to.size());
    }
    /// The next relay message, or nothing when none comes within `wait`.
    std::optional<relayWire::Message> receive(SteadyClock::duration wait) const {
        const auto deadline = SteadyClock::now() + wait;
        std::vector<std::uint8_t> buffer(2048);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                continue;
            if (auto m = relayWire::decode({buffer.data(), static_cast<std::size_t>(n)}))
                return m;
        }
    }

    void hello(const udp::endpoint& relay) const {
        relayWire::Message m;
        m.type = relayWire::Type::hello;
        m.key = key_.publicKey();
        send(relay, m);
    }
    /// The login datagram that answers `challenge`.
    std::vector<std::uint8_t> login(const relayWire::Nonce& challenge) const {
        relayWire::Message m;
        m.type = relayWire::Type::login;
        m.key = key_.publicKey();
        m.nonce = challenge;
        m.signature = key_.sign(relayWire::loginText(challenge, m.key, m.addresses));
        return relayWire::encode(m);
    }
    /// The relay's challenge to this endpoint.
    std::optional<relayWire::Nonce> challenge(const udp::endpoint& relay) const {
        hello(relay);
        return awaitChallenge();
    }
    std::optional<relayWire::Nonce> awaitChallenge() const {
        const auto m = receive(10s);
        if (!m || m->type != relayWire::Type::challenge)
            return std::nullopt;
        return m->nonce;
    }
    /// Whether the relay welcomes this endpoint's login within `wait`.
    bool logIn(const udp::endpoint& relay, SteadyClock::duration wait = 10s) const {
        const auto nonce = challenge(relay);
        if (!nonce)
            return false;
        send(relay, login(*nonce));
        const auto m = receive(wait);
        return m && m->type == relayWire::Type::welcome;
    }

private:
    int fd_ = -1;
    NodeKey key_;
};

/// Loopback addresses with a few endpoints to a /24, so that no one source reaches the relay's
/// limit per source; each block has room for 256 of those /24s.
std::string spreadAddress(int block, int n, int perSource = 50) {
    const int source = n / perSource;
    if (source >= 256 * 10)
        throw std::invalid_argument("no more addresses in the block");
    return "127." + std::to_string(block * 10 + source / 256) + "." + std::to_string(source % 256) +
           "." + std::to_string(n % perSource + 1);
}

/// An endpoint with the login that answers the relay's challenge to it, not yet sent.
struct Prepared {
    std::unique_ptr<Endpoint> endpoint;
    std::vector<std::uint8_t> login;  // empty when no challenge came
};

/// Endpoints `first` to `first + count - 1` of a block, asked for their challenges in batches
/// that keep a few hundred exchanges in flight. Keys are made and logins signed on four
/// threads, so that the relay's one thread is what sets the pace.
std::vector<Prepared> prepare(const udp::endpoint& relay, int block, int first, int count) {
    constexpr int threads = 4, batch = 250;
    std::vector<Prepared> prepared(static_cast<std::size_t>(count));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(quillmere::testing::failuresReported([&, t] {
            for (int from = t * batch; from < count; from += threads * batch) {
                const auto begin = prepared.begin() + from;
                const auto end = prepared.begin() + std::min(count, from + batch);
                for (auto p = begin; p != end; ++p)
                    p->endpoint = std::make_unique<Endpoint>(
                        spreadAddress(block, first + static_cast<int>(p - prepared.begin())));
                for (auto p = begin; p != end; ++p)
                    p->endpoint->hello(relay);
                for (auto p = begin; p != end; ++p)
                    if (const auto nonce = p->endpoint->awaitChallenge())
                        p->login = p->endpoint->login(*nonce);
            }
        }));
    for (auto& w : workers)
        w.join();
    return prepared;
}

/// Logs `count` endpoints of a block in and returns how many the relay welcomed. Their sockets
/// are closed once welcomed; their logins stay until they lapse, as with any endpoint that
/// goes without a word.
int logInMany(const udp::endpoint& relay, int block, int count) {
    constexpr int batch = 1000;
    int welcomed = 0;
    for (int first = 0; first < count; first += batch) {
        const auto prepared = prepare(relay, block, first, std::min(batch, count - first));
        for (const auto& p : prepared)
            if (!p.login.empty())
                p.endpoint->send(relay, p.login);
        for (const auto& p : prepared)
            if (const auto m = p.endpoint->receive(10s); m && m->type == relayWire::Type::welcome)
                ++welcomed;
    }
    return welcomed;
}

TEST(DirectRelayLoadTests, OneNetworkHoldsOnlyItsShareOfTheRelay) {
    Relay::Options options;
    options.maxLoginsPerSource = 2;
    RunningRelay running(options);
    const auto relay = running.address();

    const Endpoint first("127.201.0.1"), second("127.201.0.2"), third("127.201.0.3"),
        elsewhere("127.201.1.1");
    ASSERT_TRUE(first.logIn(relay));
    ASSERT_TRUE(second.logIn(relay));
    EXPECT_FALSE(third.logIn(relay, 500ms)) << "a third endpoint of one /24 was let in";
    EXPECT_TRUE(elsewhere.logIn(relay));
    EXPECT_TRUE(first.logIn(relay)) << "a full network's endpoints must still renew";

    // The refused endpoint is not logged in: it may not look anyone up.
    relayWire::Message lookup;
    lookup.type = relayWire::Type::lookup;
    lookup.key = first.key().publicKey();
    third.send(relay, lookup);
    EXPECT_FALSE(third.receive(300ms));
    elsewhere.send(relay, lookup);
    const auto found = elsewhere.receive(10s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, relayWire::Type::found);
}

/// How many of `endpoints` the relay welcomes when each asks for its challenge and answers it,
/// all at once; a refused login is told by no welcome coming within a few seconds.
int welcomedAtOnce(const udp::endpoint& relay,
                   const std::vector<std::unique_ptr<Endpoint>>& endpoints) {
    std::vector<std::vector<std::uint8_t>> logins;
    for (const auto& e : endpoints)
        e->hello(relay);
    for (const auto& e : endpoints) {
        const auto nonce = e->awaitChallenge();
        logins.push_back(nonce ? e->login(*nonce) : std::vector<std::uint8_t>{});
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        if (!logins[i].empty())
            endpoints[i]->send(relay, logins[i]);
    const auto deadline = SteadyClock::now() + 3s;
    int welcomed = 0;
    for (const auto& e : endpoints) {
        const auto left = std::max<SteadyClock::duration>(deadline - SteadyClock::now(), 0s);
        if (const auto m = e->receive(left); m && m->type == relayWire::Type::welcome)
            ++welcomed;
    }
    return welcomed;
}

TEST(DirectRelayLoadTests, OneAddressWithSeventyPortsGetsOnlyItsPartOfItsNetworksShare) {
    const Relay::Options options;  // as qm-relay runs: 64 to a /24, 16 to one address
    RunningRelay running(options);
    const auto relay = running.address();
    std::vector<std::unique_ptr<Endpoint>> ports, neighbours;
    for (int n = 0; n < 70; ++n)
        ports.push_back(std::make_unique<Endpoint>("127.204.0.1"));
    EXPECT_EQ(welcomedAtOnce(relay, ports), static_cast<int>(options.maxLoginsPerAddress));
    // The rest of the /24's share is still there for the other hosts of the network.
    for (int n = 2; n < 70; ++n)
        neighbours.push_back(std::make_unique<Endpoint>("127.204.0." + std::to_string(n)));
    EXPECT_EQ(welcomedAtOnce(relay, neighbours),
              static_cast<int>(options.maxLoginsPerSource - options.maxLoginsPerAddress));
}

TEST(DirectRelayLoadTests, TheRelayForwardsOnlyBetweenEndpointsOfWhichOneLookedTheOtherUp) {
    RunningRelay running(Relay::Options{});
    const auto relay = running.address();
    const Endpoint dialer("127.202.0.1"), library("127.202.1.1"), stranger("127.202.2.1");
    for (const Endpoint* e : {&dialer, &library, &stranger})
        ASSERT_TRUE(e->logIn(relay));
    const auto sendTo = [&](const Endpoint& from, const Endpoint& to, std::uint8_t mark) {
        relayWire::Message m;
        m.type = relayWire::Type::send;
        m.key = to.key().publicKey();
        m.payload = {0xc0, mark};
        from.send(relay, m);
    };
    /// Whether `to` receives the datagram marked `mark`, from `from`, within `wait`.
    const auto arrives = [](const Endpoint& from, const Endpoint& to, std::uint8_t mark,
                            SteadyClock::duration wait) {
        const auto deadline = SteadyClock::now() + wait;
        while (SteadyClock::now() < deadline) {
            const auto m = to.receive(deadline - SteadyClock::now());
            if (m && m->type == relayWire::Type::from && m->key == from.key().publicKey() &&
                m->payload.size() == 2 && m->payload[1] == mark)
                return true;
        }
        return false;
    };

    // Knowing a key is not enough to push datagrams at it.
    sendTo(stranger, library, 1);
    EXPECT_FALSE(arrives(stranger, library, 1, 300ms));
    sendTo(dialer, library, 2);
    EXPECT_FALSE(arrives(dialer, library, 2, 300ms));

    relayWire::Message lookup;
    lookup.type = relayWire::Type::lookup;
    lookup.key = library.key().publicKey();
    dialer.send(relay, lookup);
    const auto found = dialer.receive(10s);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->type, relayWire::Type::found);
    sendTo(dialer, library, 3);
    EXPECT_TRUE(arrives(dialer, library, 3, 10s));
    // The library answers the one that reached it, without a look-up of its own.
    sendTo(library, dialer, 4);
    EXPECT_TRUE(arrives(library, dialer, 4, 10s));
    sendTo(stranger, library, 5);
    EXPECT_FALSE(arrives(stranger, library, 5, 300ms));
}

// A relay on "::" takes IPv4 endpoints on the same socket as IPv6 ones, and knows them by their
// IPv4 addresses: those are what it tells them and others (an IPv4 endpoint cannot use
// ::ffff:a.b.c.d), and one IPv4 address is bound as one whether or not it came mapped.
TEST(DirectRelayLoadTests, ARelayOnTheIPv6AnyAddressServesIPv4EndpointsAsTheirIPv4Addresses) {
    Relay::Options options;
    options.maxLoginsPerAddress = 1;
    RunningRelay running(options, "::");
    const auto port = running.address().port();
    const udp::endpoint overIPv4(asio::ip::make_address("127.0.0.1"), port),
        overIPv6(asio::ip::make_address("::1"), port);
    const Endpoint library("127.202.5.1"), dialer("::1");
    ASSERT_TRUE(library.logIn(overIPv4));
    ASSERT_TRUE(dialer.logIn(overIPv6));
    // The welcome tells each the address the relay sees.
    const auto welcomed = [&](const Endpoint& e, const udp::endpoint& relay) {
        const auto nonce = e.challenge(relay);
        EXPECT_TRUE(nonce);
        if (!nonce)
            return udp::endpoint{};
        e.send(relay, e.login(*nonce));
        const auto m = e.receive(10s);
        EXPECT_TRUE(m && m->type == relayWire::Type::welcome && m->addresses.size() == 1);
        return m && !m->addresses.empty() ? m->addresses.front() : udp::endpoint{};
    };
    EXPECT_EQ(welcomed(library, overIPv4), library.local());
    EXPECT_EQ(welcomed(dialer, overIPv6).address(), asio::ip::make_address("::1"));

    relayWire::Message lookup;
    lookup.type = relayWire::Type::lookup;
    lookup.key = library.key().publicKey();
    dialer.send(overIPv6, lookup);
    const auto found = dialer.receive(10s);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->type, relayWire::Type::found);
    ASSERT_FALSE(found->addresses.empty());
    EXPECT_EQ(found->addresses.front(), library.local());

    // Datagrams go both ways between the two kinds, each on its login's own socket.
    const auto passes = [&](const Endpoint& from, const udp::endpoint& relay, const Endpoint& to,
                            std::uint8_t mark) {
        relayWire::Message m;
        m.type = relayWire::Type::send;
        m.key = to.key().publicKey();
        m.payload = {0xc0, mark};
        const auto deadline = SteadyClock::now() + 10s;
        while (SteadyClock::now() < deadline) {
            from.send(relay, m);
            const auto got = to.receive(200ms);
            if (got && got->type == relayWire::Type::from && got->key == from.key().publicKey() &&
                got->payload.size() == 2 && got->payload[1] == mark)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(passes(dialer, overIPv6, library, 1));
    EXPECT_TRUE(passes(library, overIPv4, dialer, 2));

    // The library's address holds its one login: another port of it is refused.
    const Endpoint neighbour("127.202.5.1");
    EXPECT_FALSE(neighbour.logIn(overIPv4, 500ms));
}

// An on-path onlooker has seen the library log in from where it was before its router gave it
// another port. He sends that login again from the old address, written in as the source: the
// relay keeps the library where it logged in last, because a key moves only on a challenge
// handed out after its last login.
TEST(DirectRelayLoadTests, ALoginSentAgainFromTheOldAddressDoesNotMoveTheLibrary) {
    RunningRelay running(Relay::Options{});
    const auto relay = running.address();
    const NodeKey key = NodeKey::generate();
    const Endpoint before("127.0.0.21", key), after("127.0.0.22", key), recorder("127.0.0.23");
    const auto nonce = before.challenge(relay);
    ASSERT_TRUE(nonce);
    const auto captured = before.login(*nonce);
    before.send(relay, captured);
    const auto welcome = before.receive(10s);
    ASSERT_TRUE(welcome && welcome->type == relayWire::Type::welcome);
    ASSERT_TRUE(after.logIn(relay));
    ASSERT_TRUE(recorder.logIn(relay));

    const auto whereIs = [&] {
        relayWire::Message lookup;
        lookup.type = relayWire::Type::lookup;
        lookup.key = key.publicKey();
        recorder.send(relay, lookup);
        const auto m = recorder.receive(10s);
        return m && m->type == relayWire::Type::found && !m->addresses.empty()
                   ? m->addresses.front()  // checked: not empty, just above
                   : udp::endpoint();
    };
    ASSERT_EQ(whereIs(), after.local());
    // Sent again, several times; the look-ups come on a socket of the recorder's own, so each
    // sending is certainly taken by the time of the look-ups after it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        before.send(relay, captured);
        EXPECT_EQ(whereIs(), after.local());
    }
    // The library itself, answering a fresh challenge at a new address, still moves.
    const Endpoint moved("127.0.0.24", key);
    ASSERT_TRUE(moved.logIn(relay));
    EXPECT_EQ(whereIs(), moved.local());
}

// Someone on the path reads what the relay sends to the library's address and sends from it
// what he likes: his own key's hello, the login that answers the challenge he read there, and
// look-ups. The library stays logged in there and his key is not: before, his login took the
// library's place, and recorders were told the library was unknown.
TEST(DirectRelayLoadTests, AnotherKeyCannotLogInWhereTheLibraryIsLoggedIn) {
    RunningRelay running(Relay::Options{});
    const auto relay = running.address();
    const Endpoint library(udp::endpoint(asio::ip::make_address("127.0.0.41"), 0),
                           NodeKey::generate(), std::nullopt);
    ASSERT_TRUE(library.logIn(relay));
    const Endpoint injector(library.local(), NodeKey::generate(), relay);
    const auto nonce = injector.challenge(relay);
    ASSERT_TRUE(nonce) << "the challenge to the library's address did not reach the injector";
    injector.send(relay, injector.login(*nonce));
    // Taken in the order sent: the look-ups come after the login.
    for (const auto& key : {injector.key().publicKey(), library.key().publicKey()}) {
        relayWire::Message lookup;
        lookup.type = relayWire::Type::lookup;
        lookup.key = key;
        injector.send(relay, lookup);
    }
    const auto first = injector.receive(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, relayWire::Type::unknown) << "the injector's key was logged in";
    EXPECT_EQ(first->key, injector.key().publicKey());
    const auto second = injector.receive(10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, relayWire::Type::found);
    ASSERT_FALSE(second->addresses.empty());
    EXPECT_EQ(second->addresses.front(), library.local());
}

// How soon the answer comes is a figure of BM_RelayHelloAtItsLoginCapDuringAFlood; here, that it
// comes at all while the flood lasts.
TEST(DirectRelayLoadTests, AtItsLoginCapTheRelayAnswersNewEndpointsHellosDuringAFlood) {
    // Big enough that a relay which looks through every login to make room spends most of a
    // second per second on the flood below, and falls behind.
    constexpr int cap = 20'000;
    Relay::Options options;
    options.maxLogins = cap;
    RunningRelay running(options);
    const auto relay = running.address();

    const Endpoint keeper("127.200.0.1");
    ASSERT_TRUE(keeper.logIn(relay));
    ASSERT_EQ(logInMany(relay, 1, cap - 1), cap - 1);
    const Endpoint late("127.200.1.1");
    EXPECT_FALSE(late.logIn(relay, 500ms)) << "the table is not at its cap";

    // The flood: fresh keys from fresh addresses, each with a good challenge and signature,
    // sent open-loop at 2,500 a second for two seconds (the rate that was seen).
    constexpr int floodCount = 5'000;
    const auto flooders = prepare(relay, 2, 0, floodCount);
    for (const auto& f : flooders)
        ASSERT_FALSE(f.login.empty()) << "an endpoint of the flood had no challenge";
    std::atomic<bool> flooding = true;
    std::thread flood(quillmere::testing::failuresReported([&] {
        const auto start = SteadyClock::now();
        for (int n = 0; n < floodCount; ++n) {
            std::this_thread::sleep_until(start + n * 400us);
            const auto& f = flooders[static_cast<std::size_t>(n)];
            f.endpoint->send(relay, f.login);
        }
        flooding = false;
    }));

    // New endpoints' hellos while it lasts, each sent while the flood is still going.
    int asked = 0, answered = 0;
    for (int n = 0; n < 12 && flooding; ++n) {
        const Endpoint probe("127.200.2." + std::to_string(n + 1));
        probe.hello(relay);
        ++asked;
        if (const auto m = probe.receive(10s); m && m->type == relayWire::Type::challenge)
            ++answered;
    }
    flood.join();
    ASSERT_GE(asked, 1) << "the flood was over before the hellos";
    EXPECT_EQ(answered, asked) << "a hello during the flood went unanswered";

    // The cap held through the flood, and those already known still renew.
    EXPECT_FALSE(late.logIn(relay, 500ms));
    EXPECT_TRUE(keeper.logIn(relay));
}

}  // namespace
}  // namespace quillmere::testing
