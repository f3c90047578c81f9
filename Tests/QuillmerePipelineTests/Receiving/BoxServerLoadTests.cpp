#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipelineTests/Receiving/RawConnection.hpp"
#include "QuillmereTransfer/Identity.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t bodySize = 1 << 20;

/// The byte at `i` of upload `seq`: every upload differs, so a body mixed up with another or
/// shifted shows.
std::uint8_t patternByte(std::size_t seq, std::size_t i) {
    return static_cast<std::uint8_t>((seq * 7 + i) % 251);
}

/// The process's peak resident memory in KiB (VmHWM), 0 when unknown.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

TEST(BoxServerLoadTests, ConcurrentUploadsArriveWholeBesideIdleSlowConnections) {
    constexpr int recorders = 50;
    constexpr int uploadsEach = 4;
    constexpr int slowConnections = 200;

    std::atomic<int> whole{0}, broken{0};
    auto router = [&](const BoxHTTP::Request& request, Date) {
        const auto seq = request.headers.find("x-seq");
        bool same = seq != request.headers.end() && request.body.size() == bodySize;
        const std::size_t n = same ? std::stoul(seq->second) : 0;
        for (std::size_t i = 0; same && i < request.body.size(); ++i)
            same = request.body[i] == patternByte(n, i);
        (same ? whole : broken)++;
        return BoxHTTP::Response(201, {}, BoxHTTP::Response::octetStream);
    };
    BoxServer::Options options;
    options.limits.lingerTime = 250ms;
    BoxServer server(router, Identity::make("本体").card(), 0, options);
    server.start(false);
    const std::uint16_t port = server.boundPort();

    // Slow peers that hold their connections with a header block that never ends.
    std::vector<std::unique_ptr<testing::RawConnection>> slow;
    for (int i = 0; i < slowConnections; ++i) {
        slow.push_back(std::make_unique<testing::RawConnection>(port));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("PUT /v1/envelopes/slow HTTP/1.1\r\nX-Slow: ");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (auto& connection : slow)
                connection->send("s");
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> created{0}, failed{0};
    std::vector<std::thread> clients;
    for (int r = 0; r < recorders; ++r)
        clients.emplace_back([&, r] {
            std::string body(bodySize, '\0');
            for (int u = 0; u < uploadsEach; ++u) {
                const std::size_t seq = static_cast<std::size_t>(r * uploadsEach + u);
                for (std::size_t i = 0; i < bodySize; ++i)
                    body[i] = static_cast<char>(patternByte(seq, i));
                testing::RawConnection connection(port);
                const bool sent =
                    connection.send(
                        "PUT /v1/envelopes/x HTTP/1.1\r\nX-Seq: " + std::to_string(seq) +
                        "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n") &&
                    connection.send(body);
                const auto answer = connection.receive(60s);
                (sent && testing::statusOf(answer.bytes) == 201 ? created : failed)++;
            }
        });
    for (auto& client : clients)
        client.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto stats = server.statistics();
    done = true;
    trickle.join();

    EXPECT_EQ(created, recorders * uploadsEach);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(whole, recorders * uploadsEach);
    EXPECT_EQ(broken, 0);
    EXPECT_GE(stats.openConnections, static_cast<std::size_t>(slowConnections));
    // At most every upload in flight at once, whole, plus the slow peers' header bytes.
    EXPECT_LE(stats.peakBufferedBytes,
              recorders * (bodySize + 1'024) + slowConnections * BoxServer::maxHeader);
    const double megabytes = recorders * uploadsEach * double(bodySize) / (1 << 20);
    std::printf("[ figures  ] %d uploads of 1 MiB in %.2f s (%.0f MiB/s), server peak buffered "
                "%.1f MiB, process peak resident %.1f MiB\n",
                recorders * uploadsEach, seconds, megabytes / seconds,
                double(stats.peakBufferedBytes) / (1 << 20), peakResidentKiB() / 1024.0);
    RecordProperty("peakBufferedBytes", std::to_string(stats.peakBufferedBytes));
}

}  // namespace
}  // namespace quillmere
