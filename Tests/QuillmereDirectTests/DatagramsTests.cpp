#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "QuillmereDirect/Datagrams.hpp"
#include "Support/Checked.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

using asio::ip::udp;
using Datagrams = std::vector<std::vector<std::uint8_t>>;

/// `count` datagrams of `size` bytes, the last `lastSize` bytes (0: also `size`), each filled
/// with bytes that tell it and its place apart.
Datagrams makeDatagrams(std::size_t count, std::size_t size, std::size_t lastSize = 0) {
    Datagrams out;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> d(i + 1 == count && lastSize ? lastSize : size);
        for (std::size_t j = 0; j < d.size(); ++j)
            d[j] = static_cast<std::uint8_t>(i * 7 + j);
        out.push_back(std::move(d));
    }
    return out;
}

/// Two loopback sockets; the receiver takes coalesced blocks when the system offers them.
struct LoopbackPair {
    asio::io_context io;
    udp::socket sender{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::socket receiver{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    LoopbackPair() {
        receiver.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        datagrams::enableCoalescedReceive(receiver);
    }

    /// Everything that arrives until `expected` datagrams came or the deadline passed.
    Datagrams receive(std::size_t expected, udp::endpoint* from = nullptr) {
        Datagrams got;
        std::vector<std::uint8_t> buffer(65536);
        const auto deadline = std::chrono::steady_clock::now() + waitDeadline;
        while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
            const auto reads = datagrams::receiveWaiting(
                receiver, buffer, 1000,
                [&](const udp::endpoint& sender, std::span<const std::uint8_t> data) {
                    if (from)
                        *from = sender;
                    got.emplace_back(data.begin(), data.end());
                });
            if (reads == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }

    /// The memory the receiver's queue holds now, as the system counts it (each datagram
    /// waiting adds its buffer's whole size; reading may give it back later, never earlier).
    std::uint32_t queuedMemory() {
        std::uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        if (::getsockopt(receiver.native_handle(), SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
            return 0;
        return info[SK_MEMINFO_RMEM_ALLOC];
    }
};

TEST(DatagramsTests, BlocksArriveAsTheDatagramsTheyWereMadeOf) {
    struct Case {
        std::string name;
        std::size_t count, size, lastSize;
    };
    const Case cases[] = {
        {"one datagram", 1, 1300, 0},
        {"a few of one size", 5, 1300, 0},
        {"a shorter last one", 7, 1334, 211},
        {"more than one block holds", 150, 1300, 999},
        {"datagrams too large for many to a block", 9, 20000, 0},
        {"a last one of a single byte", 3, 1200, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        const auto sent = makeDatagrams(c.count, c.size, c.lastSize);
        std::vector<std::uint8_t> block;
        for (const auto& d : sent)
            block.insert(block.end(), d.begin(), d.end());
        datagrams::sendSegments(pair.sender, pair.receiver.local_endpoint(), block, c.size);
        udp::endpoint from;
        EXPECT_EQ(pair.receive(sent.size(), &from), sent);
        EXPECT_EQ(from, pair.sender.local_endpoint());
    }
}

TEST(DatagramsTests, ABlockHoldsAsManyDatagramsAsOneCallTakes) {
    // A write pass closes its block at this count: one more datagram would make the system
    // call too long for one UDP datagram, and the block would go in two calls.
    struct Case {
        std::size_t size, perBlock;
    };
    const Case cases[] = {{1200, 54}, {1234, 52}, {1300, 50}, {100, 64},
                          {20000, 3}, {65000, 1}, {70000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(datagrams::segmentsPerBlock(c.size), c.perBlock);
        if (c.perBlock < datagrams::maxSegments && c.size <= datagrams::maxBlock) {
            EXPECT_LE(c.perBlock * c.size, datagrams::maxBlock);
            EXPECT_GT((c.perBlock + 1) * c.size, datagrams::maxBlock);
        }
        // A block filled to that count arrives as the datagrams it was made of.
        if (c.size <= datagrams::maxBlock) {
            LoopbackPair pair;
            const auto sent = makeDatagrams(c.perBlock, c.size);
            std::vector<std::uint8_t> block;
            for (const auto& d : sent)
                block.insert(block.end(), d.begin(), d.end());
            datagrams::sendSegments(pair.sender, pair.receiver.local_endpoint(), block, c.size);
            EXPECT_EQ(pair.receive(sent.size()), sent);
        }
    }
}

TEST(DatagramsTests, SeparateSendsStaySeparateAndInOrder) {
    // Datagrams sent one by one, of sizes that differ, are never joined or cut.
    LoopbackPair pair;
    Datagrams sent;
    for (std::size_t size : {1300u, 1300u, 40u, 1300u, 7u, 1200u, 1200u}) {
        sent.emplace_back(size, static_cast<std::uint8_t>(sent.size()));
        datagrams::sendSegments(pair.sender, pair.receiver.local_endpoint(),
                                quillmere::testing::lastItem(sent), size);
    }
    EXPECT_EQ(pair.receive(sent.size()), sent);
}

TEST(DatagramsTests, AReadStopsNearItsBudgetAndTheRestWaits) {
    LoopbackPair pair;
    const auto sent = makeDatagrams(20, 100);
    std::vector<std::uint8_t> buffer(65536);
    Datagrams got;
    const auto take = [&](const udp::endpoint&, std::span<const std::uint8_t> data) {
        got.emplace_back(data.begin(), data.end());
    };
    // What one datagram of this size holds in the queue, so that the test can wait until all
    // twenty are there (loopback delivery may finish after the send returns).
    ASSERT_EQ(pair.queuedMemory(), 0u);
    datagrams::sendSegments(pair.sender, pair.receiver.local_endpoint(),
                            quillmere::testing::item(sent, 0),
                            quillmere::testing::item(sent, 0).size());
    ASSERT_TRUE(waitUntil([&] { return pair.queuedMemory() > 0; }));
    const auto one = pair.queuedMemory();
    ASSERT_EQ(datagrams::receiveWaiting(pair.receiver, buffer, 1, take), 1u);
    ASSERT_EQ(got, Datagrams{sent[0]});
    got.clear();
    const auto before = pair.queuedMemory();
    for (const auto& d : sent)
        datagrams::sendSegments(pair.sender, pair.receiver.local_endpoint(), d, d.size());
    ASSERT_TRUE(waitUntil([&] { return pair.queuedMemory() >= before + 20 * one; }))
        << pair.queuedMemory() << " of " << before + 20 * one;
    datagrams::receiveWaiting(pair.receiver, buffer, 5, take);
    EXPECT_EQ(got.size(), 5u);
    datagrams::receiveWaiting(pair.receiver, buffer, 100, take);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(datagrams::receiveWaiting(pair.receiver, buffer, 100, take), 0u);
}

// The relay sends what it forwards from where it was read: the datagrams of a read must still lie
// in the buffer, unchanged, when `afterRead` comes, and it comes once for each read.
TEST(DatagramsTests, AfterEachReadItsDatagramsStillLieInTheBuffer) {
    LoopbackPair pair;
    // Each longer than the one before: none joins another's block, so each is a read of its own.
    Datagrams sent;
    for (std::size_t i = 0; i < 6; ++i)
        sent.emplace_back(200 + 100 * i, static_cast<std::uint8_t>(i + 1));
    for (const auto& d : sent)
        datagrams::sendSegments(pair.sender, pair.receiver.local_endpoint(), d, d.size());
    std::vector<std::uint8_t> buffer(65536);
    Datagrams got, intactAtAfterRead;
    std::vector<std::span<const std::uint8_t>> ofThisRead;
    std::size_t reads = 0, afterReads = 0;
    const auto deadline = std::chrono::steady_clock::now() + waitDeadline;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        const auto n = datagrams::receiveWaiting(
            pair.receiver, buffer, 100,
            [&](const udp::endpoint&, std::span<const std::uint8_t> data) {
                got.emplace_back(data.begin(), data.end());
                ofThisRead.push_back(data);
            },
            [&] {
                ++afterReads;
                for (const auto& d : ofThisRead)
                    intactAtAfterRead.emplace_back(d.begin(), d.end());
                ofThisRead.clear();
            });
        reads += n;
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(intactAtAfterRead, sent);
    EXPECT_EQ(afterReads, reads);
    EXPECT_TRUE(ofThisRead.empty());
}

}  // namespace
}  // namespace quillmere::testing
