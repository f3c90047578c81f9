#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <asio.hpp>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CarrierPrograms.hpp"
#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/Relay.hpp"
#include "QuillmereDirect/RelayWire.hpp"
#include "QuillmereDirectTests/RelayFlood.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using benchmarks::Helper;
namespace flood = testing::relayFlood;

/// A relay on 127.0.0.1 (or `address`) on a thread of this process, so that its allowances can
/// be set.
class RelayThread {
public:
    explicit RelayThread(Relay::Options options, const std::string& address = "127.0.0.1")
        : relay_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), 0), options) {
        relay_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RelayThread() {
        io_.stop();
        thread_.join();
    }
    asio::ip::udp::endpoint address() const { return relay_.localEndpoint(); }

private:
    asio::io_context io_{1};
    Relay relay_;
    std::thread thread_;
};

/// An endpoint of its own loopback address that can ask for its challenge now and send the
/// signed answer later, so that a flood of good logins can be sent open-loop.
class Caller {
public:
    explicit Caller(const std::string& address) : user_(address), key_(NodeKey::generate()) {}

    /// The relay's challenge to this endpoint, answered and signed; none when none came.
    std::optional<relayWire::Message> preparedLogin(const asio::ip::udp::endpoint& relay) const {
        relayWire::Message hello;
        hello.type = relayWire::Type::hello;
        hello.key = key_.publicKey();
        user_.send(relay, hello);
        const auto challenge = user_.receive(relayWire::Type::challenge, std::chrono::seconds(10));
        if (!challenge)
            return std::nullopt;
        relayWire::Message login;
        login.type = relayWire::Type::login;
        login.key = key_.publicKey();
        login.nonce = challenge->nonce;
        login.signature = key_.sign(relayWire::loginText(login.nonce, login.key, {}));
        return login;
    }
    void send(const asio::ip::udp::endpoint& relay, const relayWire::Message& m) const {
        user_.send(relay, m);
    }

private:
    flood::RelayUser user_;
    NodeKey key_;
};

/// Times a transfer alone and beside a load in every iteration, the one first that went second
/// the time before, and gives the mean seconds alone; the counters `alone_s`, `beside_s`,
/// `ratio` (beside over alone, within 2 the goal) and `worst_ratio` (of one iteration).
double timeAloneAndBeside(benchmark::State& state, const std::function<double()>& alone,
                          const std::function<double()>& beside) {
    double aloneSeconds = 0, besideSeconds = 0, worst = 0;
    bool besideFirst = false;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (besideFirst) {
            b = beside();
            a = alone();
        } else {
            a = alone();
            b = beside();
        }
        besideFirst = !besideFirst;
        aloneSeconds += a;
        besideSeconds += b;
        worst = std::max(worst, b / a);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["alone_s"] = aloneSeconds / n;
    state.counters["beside_s"] = besideSeconds / n;
    state.counters["ratio"] = besideSeconds / aloneSeconds;
    state.counters["worst_ratio"] = worst;
    return aloneSeconds / n;
}

/// A paired library and recorder that meet only at the relay at `relay` ("host:port"): the
/// library forwards what it is sent to a sink that checks it against 64 MiB of the pattern, and
/// the recorder listens on loopback. The handshake is done outside what a benchmark times, by a
/// first megabyte; `met` says whether it got an answer.
struct RelayedPair {
    RelayedPair(const std::string& relay, const std::string& folder)
        : temp(folder),
          env{{"QUILLMERE_DIRECT_DISCOVERY", "loopback"},
              {"QUILLMERE_DIRECT_RELAY", relay},
              {"QUILLMERE_DIRECT_RELAY_ONLY", "1"}},
          serve("qm-direct",
                {"serve", "--dir", (temp / "serve").string(), "--forward",
                 "127.0.0.1:" + std::to_string(sink.port())},
                env),
          node(serve.event["node"]),
          dial("qm-direct",
               {"dial", "--dir", (temp / "dial").string(), "--node", node, "--listen",
                "127.0.0.1:0"},
               env),
          listen(dial.event["listen"]) {
        const std::vector<char> first(data.begin(), data.begin() + (1 << 20));
        met = !flood::upload(listen, first).answer.empty();
    }

    /// What the benchmarks use of the pair, by name.
    auto names() const { return std::tie(data, temp, env, node, listen, whole); }

    const std::vector<char> data = flood::pattern(64 << 20);
    flood::CheckingSink sink{data};
    testing::TempDir temp;
    const std::map<std::string, std::string> env;
    Helper serve;
    const std::string node;
    Helper dial;
    const std::string listen;
    const std::string whole = "whole " + std::to_string(data.size());
    bool met = false;
};

/// Loopback addresses with 50 endpoints to a /24, so that no network reaches its share.
std::string spreadAddress(int block, int n) {
    const int source = n / 50;
    return "127." + std::to_string(block + source / 256) + "." + std::to_string(source % 256) +
           "." + std::to_string(n % 50 + 1);
}

/// How soon a relay whose login table is at its cap (20,000 logins) answers a new endpoint's
/// hello while a flood of fresh, well-signed logins arrives open-loop at 2,500 a second: a relay
/// that looks through every login to make room falls behind and answers late. Each iteration
/// floods for two seconds with fresh endpoints and sends a hello every 150 ms meanwhile;
/// `median_ms` and `worst_ms` are over all of them (a hello without an answer within a second
/// counts 1000). The answer itself is held by the relay's load test.
void BM_RelayHelloAtItsLoginCapDuringAFlood(benchmark::State& state) {
    constexpr int cap = 20'000, floodCount = 5'000;
    Relay::Options options;
    options.maxLogins = cap;
    RelayThread relay(options);
    const auto address = relay.address();
    for (int n = 0; n < cap; ++n)
        if (!flood::RelayUser(spreadAddress(220, n)).logIn(address)) {
            state.SkipWithError("the login table could not be filled");
            return;
        }
    std::vector<double> answers;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Caller>> flooders;
        std::vector<relayWire::Message> logins;
        for (int n = 0; n < floodCount; ++n) {
            flooders.push_back(std::make_unique<Caller>(spreadAddress(230 + 2 * (round % 10), n)));
            auto login = flooders.back()->preparedLogin(address);
            if (!login)
                break;
            logins.push_back(std::move(*login));
        }
        ++round;
        state.ResumeTiming();
        if (logins.size() != flooders.size()) {
            state.SkipWithError("an endpoint of the flood had no challenge");
            break;
        }
        std::atomic<bool> flooding = true;
        std::thread sending([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < floodCount; ++n) {
                std::this_thread::sleep_until(start + n * std::chrono::microseconds(400));
                flooders[static_cast<std::size_t>(n)]->send(address,
                                                            logins[static_cast<std::size_t>(n)]);
            }
            flooding = false;
        });
        for (int n = 0; n < 12 && flooding; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const flood::RelayUser probe("127.219." + std::to_string(round % 256) + "." +
                                         std::to_string(n + 1));
            relayWire::Message hello;
            hello.type = relayWire::Type::hello;
            hello.key = probe.publicKey();
            const auto sent = std::chrono::steady_clock::now();
            probe.send(address, hello);
            const auto m = probe.receive(relayWire::Type::challenge, std::chrono::seconds(1));
            answers.push_back(m ? std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - sent)
                                      .count()
                                : 1000.0);
        }
        sending.join();
    }
    if (answers.empty())
        return;
    std::sort(answers.begin(), answers.end());
    state.counters["median_ms"] = answers[answers.size() / 2];
    state.counters["worst_ms"] = answers.back();
    state.counters["hellos"] = static_cast<double>(answers.size());
}
BENCHMARK(BM_RelayHelloAtItsLoginCapDuringAFlood)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// A paired recorder's 64 MiB upload through the relay, timed alone and beside a logged-in
/// stranger who has looked the library up and sends datagrams at it as fast as one thread can;
/// each iteration times both, the one first that went second the time before, so that a busy
/// machine weighs on both alike. `ratio` is the time beside the flood over the time alone.
/// The argument is each login's allowance towards one peer in MiB a second (with a datagram for
/// every KiB of it); 0 is the relay's own defaults.
void BM_RelayedUploadBesideAFlood(benchmark::State& state) {
    Relay::Options options;
    if (state.range(0) > 0) {
        options.forwardBytes = static_cast<double>(state.range(0)) * 1024 * 1024;
        options.forwardDatagrams = static_cast<double>(state.range(0)) * 1024;
    }
    RelayThread relay(options);
    const std::string relayAddress =
        relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
    const RelayedPair pair(relayAddress, "quillmere-relay-flood-bench");
    const auto& [data, temp, env, node, listen, whole] = pair.names();

    const flood::RelayUser stranger("127.203.0.1");
    if (!stranger.logIn(relay.address()) || !stranger.lookUp(relay.address(), parseNodeCode(node)))
        state.SkipWithError("the stranger could not log in and look the library up");

    const auto alone = [&] {
        const auto u = flood::upload(listen, data);
        if (u.answer != whole)
            state.SkipWithError(("the upload alone: " + u.answer).c_str());
        return u.seconds;
    };
    double sentRate = 0;
    const auto beside = [&] {
        std::atomic<bool> stop = false;
        auto sending = std::async(std::launch::async, [&] {
            return stranger.flood(relay.address(), parseNodeCode(node), stop,
                                  std::chrono::seconds(120));
        });
        const auto u = flood::upload(listen, data);
        stop = true;
        sentRate += static_cast<double>(sending.get()) / u.seconds;
        if (u.answer != whole)
            state.SkipWithError(("the upload beside the flood: " + u.answer).c_str());
        return u.seconds;
    };
    const double aloneSeconds = timeAloneAndBeside(state, alone, beside);
    const auto n = static_cast<double>(state.iterations());
    state.counters["alone_MiB/s"] = 64 / aloneSeconds;
    state.counters["stranger_sent/s"] = sentRate / n;
    state.SetLabel(state.range(0) > 0 ? std::to_string(state.range(0)) + " MiB/s to a peer"
                                      : "the relay's defaults");
}
/// The same upload beside a crowd of one stranger's logins, which share one allowance towards
/// the library: the first argument is how many, flooding from two threads; the second 0 for all
/// of one IP address, 1 for each of its own address in one /24. `ratio` is the time beside the
/// crowd over the time alone; within 2 is the goal.
void BM_RelayedUploadBesideACrowd(benchmark::State& state) {
    RelayThread relay(Relay::Options{});
    const std::string relayAddress =
        relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
    const RelayedPair pair(relayAddress, "quillmere-relay-flood-bench");
    const auto& [data, temp, env, node, listen, whole] = pair.names();

    // Of one address, or each of its own address in one /24.
    const int logins = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<flood::RelayUser>> crowd;
    std::vector<const flood::RelayUser*> halves[2];
    for (int n = 0; n < logins; ++n) {
        crowd.push_back(std::make_unique<flood::RelayUser>(
            state.range(1) ? "127.205.0." + std::to_string(n + 1) : std::string("127.204.0.1")));
        if (!crowd.back()->logIn(relay.address()) ||
            !crowd.back()->lookUp(relay.address(), parseNodeCode(node)))
            state.SkipWithError("a stranger could not log in and look the library up");
        halves[n % 2].push_back(crowd.back().get());
    }

    const auto alone = [&] {
        const auto u = flood::upload(listen, data);
        if (u.answer != whole)
            state.SkipWithError(("the upload alone: " + u.answer).c_str());
        return u.seconds;
    };
    double sentRate = 0;
    const auto beside = [&] {
        std::atomic<bool> stop = false;
        std::vector<std::future<std::uint64_t>> sending;
        for (const auto& half : halves)
            if (!half.empty())
                sending.push_back(std::async(std::launch::async, [&, half] {
                    return flood::RelayUser::floodTogether(half, relay.address(),
                                                           parseNodeCode(node), stop,
                                                           std::chrono::seconds(120));
                }));
        const auto u = flood::upload(listen, data);
        stop = true;
        for (auto& f : sending)
            sentRate += static_cast<double>(f.get()) / u.seconds;
        if (u.answer != whole)
            state.SkipWithError(("the upload beside the flood: " + u.answer).c_str());
        return u.seconds;
    };
    const double aloneSeconds = timeAloneAndBeside(state, alone, beside);
    const auto n = static_cast<double>(state.iterations());
    state.counters["alone_MiB/s"] = 64 / aloneSeconds;
    state.counters["stranger_sent/s"] = sentRate / n;
    state.SetLabel(std::to_string(logins) +
                   (state.range(1) ? " logins of one /24" : " logins of one address"));
}
/// Recorders the library has never seen, one after another: each a carrier of a key of its own,
/// timed from its start to the sink's answer to its first 64 KiB. Its login, its look-up of the
/// library and its handshake go through the relay, where it is a stranger to the library.
class FirstContacts {
public:
    FirstContacts(std::filesystem::path folder, std::string node,
                  std::map<std::string, std::string> environment, const std::vector<char>& data)
        : folder_(std::move(folder)), node_(std::move(node)), environment_(std::move(environment)),
          opening_(data.begin(), data.begin() + (64 << 10)),
          answer_("damaged " + std::to_string(opening_.size())) {}

    /// One more; adds the seconds it took to `seconds`. Whether it got through.
    bool contact(double& seconds) {
        const auto start = std::chrono::steady_clock::now();
        Helper newcomer("qm-direct",
                        {"dial", "--dir", (folder_ / std::to_string(count_++)).string(), "--node",
                         node_, "--listen", "127.0.0.1:0"},
                        environment_);
        const bool reached =
            flood::upload(std::string(newcomer.event["listen"]), opening_).answer == answer_;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return reached;
    }

private:
    std::filesystem::path folder_;
    std::string node_;
    std::map<std::string, std::string> environment_;
    std::vector<char> opening_;
    std::string answer_;
    int count_ = 0;
};

/// A paired recorder's relayed 64 MiB upload (first argument 0) or download (1), timed alone and
/// beside 256 logins of 256 /24 networks that have looked up the library (second argument 0) or
/// a decoy login of the same relay that names sixteen of them as its own peers (1), and send it
/// full datagrams as fast as two threads can. Each iteration times both, the one first that went
/// second the time before. `ratio` is the time beside the crowd over the time alone; within 2 is
/// the goal. After each transfer, with the crowd still sending in the round beside it, a recorder
/// the library has never seen makes its first contact (`FirstContacts`): `first_alone_s` and
/// `first_beside_s` are how long that took, `first_paired` the share of those beside the crowd
/// that got through. Every load loop ends by itself within two minutes.
void BM_RelayedTransferBesideACrowdOf256Networks(benchmark::State& state) {
    RelayThread relay(Relay::Options{});
    const std::string relayAddress =
        relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
    const RelayedPair pair(relayAddress, "quillmere-relay-flood-bench");
    const auto& [data, temp, env, node, listen, whole] = pair.names();

    const bool downloading = state.range(0) == 1, atDecoy = state.range(1) == 1;
    std::vector<std::unique_ptr<flood::RelayUser>> crowd;
    std::vector<const flood::RelayUser*> halves[2];
    for (int n = 0; n < 256; ++n) {
        crowd.push_back(std::make_unique<flood::RelayUser>("127.206." + std::to_string(n) + ".1"));
        if (!crowd.back()->logIn(relay.address()))
            state.SkipWithError("a stranger could not log in");
        halves[n % 2].push_back(crowd.back().get());
    }
    std::vector<NodePublicKey> named;
    for (std::size_t i = 0; i < relayWire::maxPeers && i < crowd.size(); ++i)
        named.push_back(crowd[i]->publicKey());
    const flood::RelayUser decoy("127.207.0.1");
    if (!decoy.logIn(relay.address(), named))
        state.SkipWithError("the decoy could not log in");
    const NodePublicKey target = atDecoy ? decoy.publicKey() : parseNodeCode(node);
    for (const auto& user : crowd)
        if (!user->lookUp(relay.address(), target))
            state.SkipWithError("a stranger could not look the target up");

    const auto transfer = [&] {
        return downloading ? flood::download(listen, data) : flood::upload(listen, data);
    };
    FirstContacts newcomers(temp / "newcomers", node, env, data);
    double firstAlone = 0, firstBeside = 0;
    int paired = 0;
    const auto alone = [&] {
        const auto u = transfer();
        if (u.answer != whole)
            state.SkipWithError(("the transfer alone: " + u.answer).c_str());
        newcomers.contact(firstAlone);
        return u.seconds;
    };
    double sentRate = 0;
    const auto beside = [&] {
        std::atomic<bool> stop = false;
        std::vector<std::future<std::uint64_t>> sending;
        for (const auto& half : halves)
            sending.push_back(std::async(std::launch::async, [&, half] {
                return flood::RelayUser::floodTogether(half, relay.address(), target, stop,
                                                       std::chrono::seconds(120));
            }));
        const auto u = transfer();
        paired += newcomers.contact(firstBeside) ? 1 : 0;
        stop = true;
        for (auto& f : sending)
            sentRate += static_cast<double>(f.get()) / u.seconds;
        if (u.answer != whole)
            state.SkipWithError(("the transfer beside the crowd: " + u.answer).c_str());
        return u.seconds;
    };
    const double aloneSeconds = timeAloneAndBeside(state, alone, beside);
    const auto n = static_cast<double>(state.iterations());
    state.counters["alone_MiB/s"] = 64 / aloneSeconds;
    state.counters["crowd_sent/s"] = sentRate / n;
    state.counters["first_alone_s"] = firstAlone / n;
    state.counters["first_beside_s"] = firstBeside / n;
    state.counters["first_paired"] = static_cast<double>(paired) / n;
    state.SetLabel(std::string(downloading ? "download" : "upload") + " beside 256 /24s at " +
                   (atDecoy ? "a decoy" : "the library"));
}
BENCHMARK(BM_RelayedTransferBesideACrowdOf256Networks)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// This thread in a network namespace of its own while the object lives (root only), with
/// loopback up and all of 2001:db8::/48 routed to it as local, so that a socket may bind any
/// address of that site (with IPV6_FREEBIND). The threads and programs this thread starts
/// meanwhile are in it too; at the end the thread goes back where it was, and the namespace
/// goes with the last socket and program in it.
class PrivateNetwork {
public:
    PrivateNetwork() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            problem = "no network namespace of its own (needs root): " +
                      std::system_category().message(errno);
            return;
        }
        entered_ = true;
        for (const char* command : {"/usr/sbin/ip link set lo up",
                                    "/usr/sbin/ip -6 route add local 2001:db8::/48 dev lo"})
            if (std::system(command) != 0) {
                problem = std::string("in the private network namespace: ") + command + " failed";
                return;
            }
        ready = true;
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    ~PrivateNetwork() {
        if (entered_ && ::setns(original_, CLONE_NEWNET) != 0)
            std::perror("cannot leave the private network namespace");
        if (original_ >= 0)
            ::close(original_);
    }
    bool ready = false;
    std::string problem;

private:
    int original_ = -1;
    bool entered_ = false;
};

/// The address of the `n`th /64 of the site 2001:db8::/48.
std::string siteAddress(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:0:%x::1", n);
    return text;
}

/// The same relayed 64 MiB upload (first argument 0) or download (1) beside 1,024 logins of one
/// IPv6 site, each from a /64 of its own of one /48 (the most one /48 may hold), that have
/// looked up the library (second argument 0) or a decoy that names sixteen of them as its peers
/// (1) and send it full datagrams as fast as two threads can. The relay listens on "::" and the
/// carriers reach it at 127.0.0.1, as IPv4 endpoints of its dual-stack socket. After each
/// transfer, with the crowd still sending in the round beside it, a recorder the library has
/// never seen starts its carrier, logs in, looks the library up, does its handshake through the
/// relay and sends a first 64 KiB: `first_alone_s` and `first_beside_s` are how long that took,
/// `first_paired` the share of such first contacts beside the crowd that got through, `whole`
/// the share of the 64 MiB transfers that arrived whole. `ratio` is the transfer's time beside
/// the crowd over its time alone; within 2 is the goal. Runs in a network namespace of its own,
/// so it needs root.
void BM_RelayedTransferBesideACrowdOfOneIPv6Site(benchmark::State& state) {
    const PrivateNetwork network;
    if (!network.ready) {
        state.SkipWithError(network.problem.c_str());
        return;
    }
    RelayThread relay(Relay::Options{}, "::");
    const auto port = relay.address().port();
    const asio::ip::udp::endpoint overIPv4(asio::ip::make_address("127.0.0.1"), port),
        overIPv6(asio::ip::make_address("::1"), port);
    const RelayedPair pair("127.0.0.1:" + std::to_string(port), "quillmere-relay-site-bench");
    const auto& [data, temp, env, node, listen, whole] = pair.names();
    if (!pair.met) {
        state.SkipWithError("the paired carriers did not meet at the relay on \"::\"");
        return;
    }

    const bool downloading = state.range(0) == 1, atDecoy = state.range(1) == 1;
    constexpr int crowdSize = 1'024;
    std::vector<std::unique_ptr<flood::RelayUser>> crowd;
    std::vector<const flood::RelayUser*> halves[2];
    for (int n = 0; n < crowdSize; ++n) {
        crowd.push_back(std::make_unique<flood::RelayUser>(siteAddress(n)));
        if (!crowd.back()->logIn(overIPv6)) {
            state.SkipWithError(("the site's login " + std::to_string(n) + " was refused").c_str());
            return;
        }
        halves[n % 2].push_back(crowd.back().get());
    }
    std::vector<NodePublicKey> named;
    for (std::size_t i = 0; i < relayWire::maxPeers && i < crowd.size(); ++i)
        named.push_back(crowd[i]->publicKey());
    const flood::RelayUser decoy("127.207.0.1");
    if (!decoy.logIn(overIPv4, named)) {
        state.SkipWithError("the decoy could not log in");
        return;
    }
    const NodePublicKey target = atDecoy ? decoy.publicKey() : parseNodeCode(node);
    for (const auto& user : crowd)
        if (!user->lookUp(overIPv6, target)) {
            state.SkipWithError("a login of the site could not look the target up");
            return;
        }

    int transfers = 0, wholes = 0, paired = 0;
    double firstAlone = 0, firstBeside = 0;
    FirstContacts newcomers(temp / "newcomers", node, env, data);
    const auto transfer = [&] {
        const auto u = downloading ? flood::download(listen, data) : flood::upload(listen, data);
        ++transfers;
        wholes += u.answer == whole ? 1 : 0;
        return u.seconds;
    };
    const auto alone = [&] {
        const double seconds = transfer();
        newcomers.contact(firstAlone);
        return seconds;
    };
    double sentRate = 0;
    const auto beside = [&] {
        std::atomic<bool> stop = false;
        std::vector<std::future<std::uint64_t>> sending;
        for (const auto& half : halves)
            sending.push_back(std::async(std::launch::async, [&, half] {
                return flood::RelayUser::floodTogether(half, overIPv6, target, stop,
                                                       std::chrono::seconds(120));
            }));
        const double seconds = transfer();
        paired += newcomers.contact(firstBeside) ? 1 : 0;
        stop = true;
        for (auto& f : sending)
            sentRate += static_cast<double>(f.get()) / seconds;
        return seconds;
    };
    const double aloneSeconds = timeAloneAndBeside(state, alone, beside);
    const auto n = static_cast<double>(state.iterations());
    state.counters["alone_MiB/s"] = 64 / aloneSeconds;
    state.counters["crowd_sent/s"] = sentRate / n;
    state.counters["whole"] = transfers > 0 ? static_cast<double>(wholes) / transfers : 0;
    state.counters["first_alone_s"] = firstAlone / n;
    state.counters["first_beside_s"] = firstBeside / n;
    state.counters["first_paired"] = static_cast<double>(paired) / n;
    state.SetLabel(std::string(downloading ? "download" : "upload") +
                   " beside 1024 /64s of a /48 at " + (atDecoy ? "a decoy" : "the library") +
                   (wholes == transfers ? ", all whole" : ", NOT ALL WHOLE"));
}
BENCHMARK(BM_RelayedTransferBesideACrowdOfOneIPv6Site)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// Someone on the path of an endpoint's address: reads what arrives there on loopback (a
/// packet socket, as root) and sends datagrams that seem to come from it (a raw socket).
class OnPath {
public:
    OnPath()
        : watch_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))),
          forge_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        if (watch_ < 0 || forge_ < 0 || at.sll_ifindex == 0 ||
            ::bind(watch_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("no packet or raw socket (not root?)");
    }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;
    ~OnPath() {
        ::close(watch_);
        ::close(forge_);
    }

    /// Sends `m` to `to` as if it came from `as`.
    void send(const asio::ip::udp::endpoint& as, const asio::ip::udp::endpoint& to,
              const relayWire::Message& m) const {
        const auto payload = relayWire::encode(m);
        std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = htonl(as.address().to_v4().to_uint());
        ip->daddr = htonl(to.address().to_v4().to_uint());
        ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = htons(as.port());
        udp->dest = htons(to.port());
        udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
        udp->check = 0;  // none, which IPv4 allows
        std::copy(payload.begin(), payload.end(), packet.begin() + sizeof(iphdr) + sizeof(udphdr));
        ::sendto(forge_, packet.data(), packet.size(), 0, to.data(), to.size());
    }

    /// The next relay message of `type` that `from` sends to `to` within `wait`.
    std::optional<relayWire::Message> seen(const asio::ip::udp::endpoint& from,
                                           const asio::ip::udp::endpoint& to, relayWire::Type type,
                                           std::chrono::steady_clock::duration wait) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::vector<std::uint8_t> buffer(70'000);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{watch_, POLLIN, 0};
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            sockaddr_ll got{};
            socklen_t length = sizeof got;
            const auto n = ::recvfrom(watch_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&got), &length);
            if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) ||
                got.sll_pkttype == PACKET_OUTGOING)
                continue;
            const auto* ip = reinterpret_cast<const iphdr*>(buffer.data());
            const std::size_t header = ip->ihl * 4u;
            if (ip->protocol != IPPROTO_UDP ||
                static_cast<std::size_t>(n) < header + sizeof(udphdr))
                continue;
            const auto* udp = reinterpret_cast<const udphdr*>(buffer.data() + header);
            if (ntohl(ip->saddr) != from.address().to_v4().to_uint() ||
                ntohs(udp->source) != from.port() ||
                ntohl(ip->daddr) != to.address().to_v4().to_uint() || ntohs(udp->dest) != to.port())
                continue;
            const std::span<const std::uint8_t> data(buffer.data() + header + sizeof(udphdr),
                                                     static_cast<std::size_t>(n) - header -
                                                         sizeof(udphdr));
            if (auto m = relayWire::decode(data); m && m->type == type)
                return m;
        }
    }

private:
    int watch_ = -1, forge_ = -1;
};

/// A paired recorder's relayed 64 MiB upload (argument 0) or download (1), timed alone and while
/// someone on the library's path tries every 2 s to log in at the library's address with a key
/// of his own: he sends the relay a hello from that address, reads the challenge sent there,
/// and answers it from there. `ratio` is the time beside him over the time alone (within 2 is
/// the goal); `challenged` counts the tries in which he read his challenge, `taken` those after
/// which the relay knew his key, which should be none. Needs root, for the packet and raw sockets.
void BM_RelayedTransferBesideASpoofedTakeover(benchmark::State& state) {
    std::optional<OnPath> onPath;
    try {
        onPath.emplace();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    RelayThread relay(Relay::Options{});
    const std::string relayAddress =
        relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
    const RelayedPair pair(relayAddress, "quillmere-relay-takeover-bench");
    const auto& [data, temp, env, node, listen, whole] = pair.names();

    // Where the relay knows the library: the injector's address.
    const flood::RelayUser asker("127.208.0.1");
    std::optional<asio::ip::udp::endpoint> library;
    if (asker.logIn(relay.address())) {
        relayWire::Message lookup;
        lookup.type = relayWire::Type::lookup;
        lookup.key = parseNodeCode(node);
        asker.send(relay.address(), lookup);
        if (const auto m = asker.receive(relayWire::Type::found, std::chrono::seconds(5));
            m && !m->addresses.empty() && m->addresses.front().address().is_v4())
            library = m->addresses.front();
    }
    if (!library) {
        state.SkipWithError("the relay did not tell where the library is");
        return;
    }
    const NodeKey injector = NodeKey::generate();

    const bool downloading = state.range(0) == 1;
    const auto transfer = [&] {
        return downloading ? flood::download(listen, data) : flood::upload(listen, data);
    };
    const auto alone = [&] {
        const auto u = transfer();
        if (u.answer != whole)
            state.SkipWithError(("the transfer alone: " + u.answer).c_str());
        return u.seconds;
    };
    std::uint64_t tries = 0, challenged = 0, taken = 0;
    const auto beside = [&] {
        std::atomic<bool> stop = false;
        auto injecting = std::async(std::launch::async, [&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!stop && std::chrono::steady_clock::now() < end) {
                const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                relayWire::Message hello;
                hello.type = relayWire::Type::hello;
                hello.key = injector.publicKey();
                onPath->send(*library, relay.address(), hello);
                ++tries;
                if (const auto challenge =
                        onPath->seen(relay.address(), *library, relayWire::Type::challenge,
                                     std::chrono::seconds(1))) {
                    ++challenged;
                    relayWire::Message login;
                    login.type = relayWire::Type::login;
                    login.key = injector.publicKey();
                    login.nonce = challenge->nonce;
                    login.signature =
                        injector.sign(relayWire::loginText(login.nonce, login.key, {}));
                    onPath->send(*library, relay.address(), login);
                    // Taken if the relay now knows his key (it answers "unknown" otherwise).
                    relayWire::Message lookup;
                    lookup.type = relayWire::Type::lookup;
                    lookup.key = injector.publicKey();
                    asker.send(relay.address(), lookup);
                    if (const auto m =
                            asker.receive(relayWire::Type::found, std::chrono::milliseconds(300));
                        m && m->key == injector.publicKey())
                        ++taken;
                }
                while (!stop && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto u = transfer();
        stop = true;
        injecting.get();
        if (u.answer != whole)
            state.SkipWithError(("the transfer beside the injector: " + u.answer).c_str());
        return u.seconds;
    };
    timeAloneAndBeside(state, alone, beside);
    state.counters["tries"] = static_cast<double>(tries);
    state.counters["challenged"] = static_cast<double>(challenged);
    state.counters["taken"] = static_cast<double>(taken);
    state.SetLabel(downloading ? "download" : "upload");
}
BENCHMARK(BM_RelayedTransferBesideASpoofedTakeover)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_RelayedUploadBesideACrowd)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({64, 1})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_RelayedUploadBesideAFlood)
    ->Arg(0)
    ->Arg(8)
    ->Arg(16)
    ->Arg(24)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillmere
