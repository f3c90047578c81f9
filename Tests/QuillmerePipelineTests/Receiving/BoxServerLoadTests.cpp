#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipelineTests/Receiving/RawConnection.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t bodySize = 1 << 20;

/// The byte at `i` of upload `seq`: every upload differs, so a body mixed up with another or
/// shifted shows.
std::uint8_t patternByte(std::size_t seq, std::size_t i) {
    return static_cast<std::uint8_t>((seq * 7 + i) % 251);
}

/// A field of the process's /proc status in KiB (VmHWM: peak resident, VmRSS: resident now), 0
/// when unknown.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}
long peakResidentKiB() { return statusKiB("VmHWM"); }

/// Waits (bounded) until the condition holds.
template <class F> bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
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
    // Every peer here shares one address: this is about slow heads beside uploads, not about
    // one address's share of the slots.
    options.limits.maxStrangersPerAddress = options.limits.maxConnections;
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
    std::thread trickle(quillmere::testing::failuresReported([&] {
        while (!done) {
            for (auto& connection : slow)
                connection->send("s");
            std::this_thread::sleep_for(100ms);
        }
    }));

    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> created{0}, failed{0};
    std::vector<std::thread> clients;
    for (int r = 0; r < recorders; ++r)
        clients.emplace_back(quillmere::testing::failuresReported([&, r] {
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
        }));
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

/// Peers on loopback that hold connections the way an attacker would, all on one thread: each
/// opens with `opening`, then (when `drip`) sends one more byte a second, and (when
/// `reconnect`) connects again as soon as the server has dropped it. Ended when destroyed.
class Swarm {
public:
    struct Kind {
        std::string name;
        int count = 0;
        std::string opening;
        bool drip = false;
        bool reconnect = true;
        /// The loopback addresses the peers connect from, in turn; empty: 127.0.0.1.
        std::vector<std::string> from = {};
    };

    Swarm(std::uint16_t port, Kind kind) : port_(port), kind_(std::move(kind)) {
        thread_ = std::thread(quillmere::testing::failuresReported([this] { run(); }));
    }
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;
    ~Swarm() {
        stop_ = true;
        thread_.join();
    }

    const Kind& kind() const { return kind_; }
    /// Connections made so far, and how many of them failed to connect at all.
    long connects() const { return connects_; }
    long refused() const { return refused_; }
    /// Passes over every peer (each sends its byte, or connects again) so far.
    long rounds() const { return rounds_; }

private:
    void connect(std::unique_ptr<testing::RawConnection>& peer) {
        const char* from = nullptr;
        if (!kind_.from.empty())
            from =
                kind_.from[static_cast<std::size_t>(connects_ % long(kind_.from.size()))].c_str();
        peer = std::make_unique<testing::RawConnection>(port_, from);
        ++connects_;
        if (!peer->connected())
            ++refused_;
        else if (!kind_.opening.empty())
            peer->send(kind_.opening);
    }

    void run() {
        std::vector<std::unique_ptr<testing::RawConnection>> peers(
            static_cast<std::size_t>(kind_.count));
        for (auto& peer : peers)
            connect(peer);
        while (!stop_) {
            for (auto& peer : peers) {
                if (stop_)
                    return;
                if (!peer->stillOpen()) {
                    if (kind_.reconnect)
                        connect(peer);
                } else if (kind_.drip) {
                    peer->send("a");
                }
            }
            ++rounds_;
            for (int i = 0; i < 20 && !stop_; ++i)
                std::this_thread::sleep_for(50ms);
        }
    }

    const std::uint16_t port_;
    const Kind kind_;
    std::atomic<bool> stop_{false};
    std::atomic<long> connects_{0}, refused_{0}, rounds_{0};
    std::thread thread_;
};

/// The highest resident size of the process while it runs, sampled every 20 ms.
class ResidentWatch {
public:
    ResidentWatch() {
        thread_ = std::thread(quillmere::testing::failuresReported([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), statusKiB("VmRSS"));
                std::this_thread::sleep_for(20ms);
            }
        }));
    }
    ~ResidentWatch() {
        stop_ = true;
        thread_.join();
    }
    long peakKiB() const { return std::max(peak_.load(), statusKiB("VmRSS")); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

std::string newName() { return text::lowercased(UUID::random().string()); }

TEST(BoxServerLoadTests, PairedRecordersUploadsGetThroughStrangersHoldingConnections) {
    // Every kind below at once needs a little over 2,300 descriptors in this process (peers
    // and the server's side of them).
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 4'096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4'096);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 4'096u) << "too few file descriptors for this test";

    testing::TempDir dir("quillmere-hostile");
    const Identity library = Identity::make("本体");
    const Identity recorder = Identity::make("録音機");
    BoxHTTP::Service service(
        Box(dir / "box"), library,
        [&](const std::string& id) -> std::optional<Card> {
            return id == recorder.id ? std::optional<Card>(recorder.card()) : std::nullopt;
        },
        [] { return BoxHTTP::Routes{}; });
    BoxServer server(service, 0);
    server.start(false);
    const std::uint16_t port = server.boundPort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // A chunk of 480 KB, sealed for the library as the recorder seals it.
    Bytes audio(480'000);
    std::mt19937 random(37);
    for (auto& byte : audio)
        byte = static_cast<std::uint8_t>(random());
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::chunk;
    meta.device = "居間の録音機";
    meta.startedAt = Date::now();
    meta.seq = 1;
    meta.duration = 30;
    meta.name = "chunk.m4a";
    meta.ext = "m4a";
    const Bytes envelope = Envelope::seal(audio, meta, recorder, library.card());

    const auto forged = [&] {
        const auto time = std::to_string(static_cast<long long>(Date::now().secondsSince1970));
        return "PUT /v1/envelopes/" + newName() +
               " HTTP/1.1\r\nX-Quillmere-Sender: " + recorder.id + "\r\nX-Quillmere-Time: " + time +
               "\r\nX-Quillmere-Auth: " + std::string(43, 'A') +
               "=\r\nContent-Length: 209715200\r\n\r\n";
    };
    const Swarm::Kind unsignedDrips{
        "two unsigned peers announcing the largest body, dripping", 2,
        "POST /v1/requests HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n", true};
    const Swarm::Kind forgedDrips{"two peers naming the recorder with a forged signature, dripping",
                                  2, forged(), true};
    // Idle peers connect again when dropped: harsher than keeping the first 1,200 only.
    const Swarm::Kind idle{"one address holding 1,200 idle connections", 1'200, "", false};
    const Swarm::Kind heads{"600 peers sending a header byte a second, reconnecting", 600,
                            "PUT /v1/envelopes/x HTTP/1.1\r\nX-Pad: ", true};
    const std::vector<std::vector<Swarm::Kind>> scenarios = {
        {unsignedDrips}, {forgedDrips}, {idle}, {heads}, {unsignedDrips, forgedDrips, idle, heads},
    };

    // What earlier tests of this process freed goes back first, so that memory this test takes
    // again counts as its own.
    malloc_trim(0);
    const long before = statusKiB("VmRSS");
    ResidentWatch resident;
    int uploaded = 0;
    for (const auto& kinds : scenarios) {
        std::string name;
        for (const auto& kind : kinds)
            name += (name.empty() ? "" : " + ") + kind.name;
        SCOPED_TRACE(name);
        const auto accepted = server.statistics().connectionsAccepted;
        std::vector<std::unique_ptr<Swarm>> swarms;
        long expected = 0;
        for (const auto& kind : kinds) {
            swarms.push_back(std::make_unique<Swarm>(port, kind));
            expected += kind.count;
        }
        // Setup: every hostile peer has connected once and the server has taken them all in.
        const auto setup = std::chrono::steady_clock::now() + 60s;
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < setup) {
            long connects = 0;
            for (const auto& swarm : swarms)
                connects += swarm->connects();
            ready = connects >= expected &&
                    server.statistics().connectionsAccepted >= accepted + expected;
            if (!ready)
                std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(ready) << "the hostile peers did not get going";

        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("upload " + std::to_string(i + 1));
            // Each upload meets the peers after another round of their bytes and reconnections.
            std::vector<long> seen;
            for (const auto& swarm : swarms)
                seen.push_back(swarm->rounds());
            const auto round = std::chrono::steady_clock::now() + 30s;
            const auto advanced = [&] {
                for (std::size_t s = 0; s < swarms.size(); ++s)
                    if (swarms[s]->rounds() <= seen[s])
                        return false;
                return true;
            };
            while (!advanced() && std::chrono::steady_clock::now() < round)
                std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(advanced()) << "the hostile peers stalled";
            const BoxClient client(base, recorder, library.card(), 5, 5);
            const auto start = std::chrono::steady_clock::now();
            std::string failure;
            try {
                client.put(envelope, newName());
            } catch (const std::exception& e) {
                failure = e.what();
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(failure, "");
            EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
            if (failure.empty())
                ++uploaded;
        }
        for (const auto& swarm : swarms)
            EXPECT_EQ(swarm->refused(), 0) << swarm->kind().name;
        const auto stats = server.statistics();
        std::printf("[ figures  ] %s: %zu open, %zu given way, peak buffered %.1f MiB, "
                    "resident %.1f MiB\n",
                    name.c_str(), stats.openConnections, stats.connectionsGivenWay,
                    double(stats.peakBufferedBytes) / (1 << 20), statusKiB("VmRSS") / 1024.0);
    }
    const long peak = resident.peakKiB();
    std::printf("[ figures  ] resident before %.1f MiB, highest %.1f MiB, grown by %.1f MiB\n",
                before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
    // What this test added, whatever earlier tests of the process left resident.
    EXPECT_LT((peak - before) * 1024L, 150'000'000L);
    // Only the real uploads and what strangers sent as they went were held, never what they
    // announced.
    EXPECT_LT(server.statistics().peakBufferedBytes, 32u << 20);
    EXPECT_EQ(Box::files(service.box.inbox(library.id, recorder.id), "qmenv").size(),
              static_cast<std::size_t>(uploaded));
    EXPECT_EQ(uploaded, 3 * static_cast<int>(scenarios.size()));
}

/// A library over the real router with one approved recorder, and a sealed chunk of that
/// recorder for it.
struct PairedLibrary {
    testing::TempDir dir{"quillmere-hostile"};
    Identity library = Identity::make("本体");
    Identity recorder = Identity::make("録音機");
    BoxHTTP::Service service{Box(dir / "box"), library,
                             [this](const std::string& id) -> std::optional<Card> {
                                 return id == recorder.id ? std::optional<Card>(recorder.card())
                                                          : std::nullopt;
                             },
                             [] { return BoxHTTP::Routes{}; }};
    BoxServer server{service, 0};

    PairedLibrary() { server.start(false); }
    std::uint16_t port() const { return server.boundPort(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

    Bytes envelope(std::size_t size) const {
        Bytes audio(size);
        std::mt19937 random(41);
        for (auto& byte : audio)
            byte = static_cast<std::uint8_t>(random());
        EnvelopeMeta meta;
        meta.kind = EnvelopeMeta::Kind::chunk;
        meta.device = "居間の録音機";
        meta.startedAt = Date::now();
        meta.seq = 1;
        meta.duration = 30;
        meta.name = "chunk.m4a";
        meta.ext = "m4a";
        return Envelope::seal(audio, meta, recorder, library.card());
    }

    /// The head the recorder's client sends for an upload of `body` under `name`.
    std::string uploadHead(const std::string& name, const Bytes& body) const {
        const std::string path = "/v1/envelopes/" + name + ".qmenv";
        auto fields =
            BoxHTTP::signedHeaders(recorder, library.card(), "PUT", path, body, Date::now());
        fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(recorder, library.card()), "PUT", path,
                                         fields.at("X-Quillmere-Time"), body.size()));
        std::string head =
            "PUT " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        for (const auto& [field, value] : fields)
            head += field + ": " + value + "\r\n";
        return head + "\r\n";
    }

    /// A head naming the recorder as a stranger who has watched its traffic can make one: its id,
    /// a time in the window, signatures of the right form (copied from an earlier head of the
    /// recorder) over another length.
    std::string forgedHead(std::size_t announced) const {
        std::string head = uploadHead(newName(), bytesOf("seen on the way"));
        const std::string length = "Content-Length: " + std::to_string(15);
        head.replace(head.find(length), length.size(),
                     "Content-Length: " + std::to_string(announced));
        return head;
    }

    std::size_t stored() const {
        return Box::files(service.box.inbox(library.id, recorder.id), "qmenv").size();
    }
};

/// Sends `head` and then up to `length - 1` bytes in 1 MiB pieces, and holds the connection,
/// connecting again when dropped, at most `attempts` times in all.
class Hoarder {
public:
    Hoarder(std::uint16_t port, std::string head, std::size_t length, int attempts)
        : thread_([this, port, head = std::move(head), length, attempts] {
              const std::string piece(1 << 20, 'h');
              for (int attempt = 0; attempt < attempts && !stop_; ++attempt) {
                  testing::RawConnection peer(port);
                  if (!peer.send(head))
                      continue;
                  for (std::size_t sent = 0; sent + 1 < length && !stop_;) {
                      const std::size_t n = std::min(piece.size(), length - 1 - sent);
                      if (!peer.send(std::string_view(piece).substr(0, n)))
                          break;
                      sent += n;
                      sent_ += n;
                  }
                  while (!stop_ && peer.stillOpen())
                      std::this_thread::sleep_for(50ms);
              }
          }) {}
    Hoarder(const Hoarder&) = delete;
    Hoarder& operator=(const Hoarder&) = delete;
    ~Hoarder() {
        stop_ = true;
        thread_.join();
    }
    long long sent() const { return sent_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

TEST(BoxServerLoadTests, ForgedHeadsNamingTheRecorderHoldNeitherItsUploadsNorMemory) {
    PairedLibrary paired;
    const Bytes envelope = paired.envelope(480'000);
    malloc_trim(0);
    const long before = statusKiB("VmRSS");
    ResidentWatch resident;
    {
        // Two forged uploads of the largest size sending all but their last byte, one with
        // copied head signatures and one with none, and eight forged heads dripping.
        Hoarder copied(paired.port(), paired.forgedHead(209'715'200), 209'715'200, 2);
        std::string bare = paired.forgedHead(209'715'200);
        for (const char* field : {"X-Quillmere-Head: ", "X-Quillmere-Nonce: "}) {
            const auto at = bare.find(field);
            bare.erase(at, bare.find("\r\n", at) + 2 - at);
        }
        Hoarder unsigned_(paired.port(), bare, 209'715'200, 2);
        Swarm dripping(paired.port(),
                       {"eight forged heads dripping", 8, paired.forgedHead(209'715'200), true});
        ASSERT_TRUE(eventually(
            [&] { return copied.sent() > (16 << 20) && unsigned_.sent() > (16 << 20); }, 20s))
            << "the forged uploads did not get going";
        ASSERT_TRUE(eventually([&] { return dripping.rounds() >= 2; }, 20s));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("upload " + std::to_string(i + 1));
            const BoxClient client(paired.base(), paired.recorder, paired.library.card(), 5, 5);
            const auto start = std::chrono::steady_clock::now();
            std::string failure;
            try {
                client.put(envelope, newName());
            } catch (const std::exception& e) {
                failure = e.what();
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(failure, "");
            EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s";
        }
    }
    EXPECT_EQ(paired.stored(), 3u);
    const long peak = resident.peakKiB();
    std::printf("[ figures  ] resident before %.1f MiB, highest %.1f MiB, server peak buffered "
                "%.1f MiB\n",
                before / 1024.0, peak / 1024.0,
                double(paired.server.statistics().peakBufferedBytes) / (1 << 20));
    // What this test adds, not what earlier tests of the executable left behind.
    EXPECT_LT((peak - before) * 1024L, 150'000'000L);
    EXPECT_LT(paired.server.statistics().peakBufferedBytes, 8u << 20);

    // An honest head seen on the way and sent again is refused before its body.
    const Bytes small = paired.envelope(1'000);
    const std::string head = paired.uploadHead(newName(), small);
    const std::string request = head + std::string(small.begin(), small.end());
    testing::RawConnection honest(paired.port());
    ASSERT_TRUE(honest.send(request));
    EXPECT_EQ(testing::statusOf(honest.receive().bytes), 201);
    testing::RawConnection replayed(paired.port());
    ASSERT_TRUE(replayed.send(head));
    EXPECT_EQ(testing::statusOf(replayed.receive().bytes), 401);
    EXPECT_EQ(paired.stored(), 4u);
}

TEST(BoxServerLoadTests, RotatingForgedHeadsNeverCutAnHonestUploadMidBody) {
    PairedLibrary paired;
    std::atomic<bool> stop{false};
    // A stranger opening a forged head naming the recorder every 50 ms and feeding each of its
    // last 32 a byte every 10 ms.
    std::thread stranger([&] {
        std::vector<std::unique_ptr<testing::RawConnection>> open;
        auto next = std::chrono::steady_clock::now();
        for (int tick = 0; !stop && tick < 6'000; ++tick) {
            if (tick % 5 == 0) {
                open.push_back(std::make_unique<testing::RawConnection>(paired.port()));
                quillmere::testing::lastItem(open)->send(paired.forgedHead(480'000));
                if (open.size() > 32)
                    open.erase(open.begin());
            }
            for (auto& peer : open)
                peer->send("s");
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    int whole = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("upload " + std::to_string(i + 1));
        // 100 KB at 400 KB/s, in 4 KB pieces every 10 ms.
        const Bytes envelope = paired.envelope(100'000);
        testing::RawConnection upload(paired.port());
        bool sent = upload.send(paired.uploadHead(newName(), envelope));
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; sent && at < envelope.size(); at += 4'000) {
            const std::size_t n = std::min<std::size_t>(4'000, envelope.size() - at);
            sent = upload.send(
                std::string_view(reinterpret_cast<const char*>(envelope.data()) + at, n));
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        const int status = testing::statusOf(upload.receive().bytes);
        EXPECT_TRUE(sent);
        EXPECT_EQ(status, 201);
        if (sent && status == 201)
            ++whole;
    }
    stop = true;
    stranger.join();
    EXPECT_EQ(whole, 20);
    EXPECT_EQ(paired.stored(), 20u);
}

TEST(BoxServerLoadTests, OneAddressFillingTheSlotsLeavesRoomForHonestUploads) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 4'096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4'096);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 4'096u) << "too few file descriptors for this test";

    PairedLibrary paired;
    const Bytes envelope = paired.envelope(20'000);
    const std::string opening = "POST /v1/requests HTTP/1.1\r\nContent-Length: 16384\r\n\r\nab";
    std::vector<std::string> ten;
    for (int i = 2; i < 12; ++i)
        ten.push_back("127.0.0." + std::to_string(i));
    const std::vector<Swarm::Kind> scenarios = {
        {"one address holding every slot with dripping bodies, connecting again",
         600,
         opening,
         true,
         true,
         {"127.0.0.2"}},
        {"ten addresses doing the same", 600, opening, true, true, ten},
    };
    for (const auto& kind : scenarios) {
        SCOPED_TRACE(kind.name);
        Swarm swarm(paired.port(), kind);
        ASSERT_TRUE(eventually([&] { return swarm.rounds() >= 1; }, 30s));
        int through = 0;
        for (int i = 0; i < 30; ++i) {
            const BoxClient client(paired.base(), paired.recorder, paired.library.card(), 5, 5);
            try {
                client.put(envelope, newName());
                ++through;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "upload " << i + 1 << ": " << e.what();
            }
        }
        EXPECT_EQ(through, 30);
        std::printf("[ figures  ] %s: %zu open, %zu given way\n", kind.name.c_str(),
                    paired.server.statistics().openConnections,
                    paired.server.statistics().connectionsGivenWay);
    }
    EXPECT_EQ(paired.stored(), 60u);
}

/// Run in a child process of its own: lowers the address-space limit to `room` bytes beyond
/// what the process has mapped, runs `load` and then one honest upload. Exits 0 when the
/// upload went through, 1 otherwise; a process killed by an allocation failure exits neither.
template <class Load> [[noreturn]] void surviveUnderAddressLimit(long long room, Load load) {
    PairedLibrary paired;
    const Bytes envelope = paired.envelope(20'000);
    // Each malloc arena reserves 64 MiB of address space, and how many the threads of this
    // process end up with depends on their timing: two keep what the limit leaves for the
    // server the same on every run.
    mallopt(M_ARENA_MAX, 2);
    const long long mapped = statusKiB("VmSize") * 1024LL;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(mapped + room);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "address-space limit refused\n");
        std::_Exit(1);
    }
    try {
        load(paired);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the load could not be set up: %s\n", e.what());
        std::_Exit(2);
    }
    try {
        const BoxClient client(paired.base(), paired.recorder, paired.library.card(), 10, 10);
        client.put(envelope, newName());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "honest upload failed: %s\n", e.what());
        std::_Exit(1);
    }
    std::fprintf(stderr, "survived\n");
    std::_Exit(0);
}

TEST(BoxServerLoadDeathTest, LibraryUnderAnAddressSpaceLimitSurvivesLargeHeads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sixteen forged heads of the largest size, each sending 4 MiB and holding, under the
    // library's size and 1 GiB: nothing is set aside for what they announce.
    EXPECT_EXIT(surviveUnderAddressLimit(1LL << 30,
                                         [](PairedLibrary& paired) {
                                             std::vector<std::unique_ptr<Hoarder>> heads;
                                             for (int i = 0; i < 16; ++i)
                                                 heads.push_back(std::make_unique<Hoarder>(
                                                     paired.port(), paired.forgedHead(209'715'200),
                                                     4 << 20, 1));
                                             eventually([&] {
                                                 long long sent = 0;
                                                 for (const auto& head : heads)
                                                     sent += head->sent();
                                                 return sent >= 16LL * ((4 << 20) - 1);
                                             });
                                         }),
                ::testing::ExitedWithCode(0), "survived");

    // Heads the server does let in (a server that trusts every head), whose bytes outgrow
    // what the process may map: the request that cannot grow is answered 503, and the
    // process goes on.
    EXPECT_EXIT(surviveUnderAddressLimit(
                    96LL << 20,
                    [](PairedLibrary&) {
                        BoxServer::Options options;
                        options.limits.maxBuffered = SIZE_MAX / 2;
                        options.limits.maxBufferedPerSender = SIZE_MAX / 2;
                        options.limits.maxRequestsPerSender = 16;
                        options.admit = [](const BoxHTTP::Request&, Date) {
                            BoxHTTP::Admission admitted;
                            admitted.maxBody = static_cast<std::size_t>(BoxHTTP::maxEnvelope);
                            admitted.trusted = true;
                            admitted.sender = "00000000000000aa";
                            return admitted;
                        };
                        BoxServer trusting(
                            [](const BoxHTTP::Request&, Date) {
                                return BoxHTTP::Response(201, {}, "application/octet-stream");
                            },
                            Identity::make("本体").card(), 0, options);
                        trusting.start(false);
                        const std::string head =
                            "PUT /v1/envelopes/x HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n";
                        int busy = 0;
                        for (int i = 0; i < 4 && busy == 0; ++i) {
                            testing::RawConnection peer(trusting.boundPort());
                            peer.send(head);
                            const std::string piece(1 << 20, 'h');
                            for (int mib = 0; mib < 199 && peer.send(piece); ++mib) {
                            }
                            busy += testing::statusOf(peer.receive(10s).bytes) == 503;
                        }
                        if (busy == 0) {
                            std::fprintf(stderr, "no request was answered 503\n");
                            std::_Exit(1);
                        }
                    }),
                ::testing::ExitedWithCode(0), "survived");
}

}  // namespace
}  // namespace quillmere
