#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "BareQuicTransfer.hpp"
#include "CarrierPrograms.hpp"
#include "QuillmereDirect/RelayLogins.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using benchmarks::Helper;
using benchmarks::Sink;
using benchmarks::upload;
constexpr std::size_t uploadSize = 10 * 1024 * 1024;

/// One 10 MB upload to the sink, over plain loopback TCP (path 0), over a direct QUIC path
/// (1) or through the relay (2).
void BM_Upload10MB(benchmark::State& state) {
    const int path = static_cast<int>(state.range(0));
    const std::vector<char> data(uploadSize, 'q');
    Sink sink;
    testing::TempDir temp("quillmere-direct-bench");
    std::unique_ptr<Helper> relay, serve, dial;
    std::string address = "127.0.0.1:" + std::to_string(sink.port());
    if (path > 0) {
        std::map<std::string, std::string> env{{"QUILLMERE_DIRECT_DISCOVERY", "loopback"}};
        if (path == 2) {
            relay = std::make_unique<Helper>("qm-relay",
                                             std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                             std::map<std::string, std::string>{});
            env["QUILLMERE_DIRECT_RELAY"] = relay->event["listen"];
            env["QUILLMERE_DIRECT_RELAY_ONLY"] = "1";
        }
        serve = std::make_unique<Helper>("qm-direct",
                                         std::vector<std::string>{"serve", "--dir",
                                                                  (temp / "serve").string(),
                                                                  "--forward", address},
                                         env);
        dial = std::make_unique<Helper>(
            "qm-direct",
            std::vector<std::string>{"dial", "--dir", (temp / "dial").string(), "--node",
                                     serve->event["node"], "--listen", "127.0.0.1:0"},
            env);
        address = dial->event["listen"];
        upload(address, data);  // the handshake, outside the measurement
    }
    for (auto _ : state)
        upload(address, data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uploadSize));
    state.SetLabel(path == 0 ? "plain TCP" : path == 1 ? "qm-direct, direct" : "qm-direct, relay");
}
BENCHMARK(BM_Upload10MB)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// A path of the side-by-side comparison: one upload, and the CPU time its programs used.
struct ComparedPath {
    std::string name;
    std::function<void()> upload;
    std::function<double()> cpuSeconds;
    std::vector<double> mibPerSecond{}, cpuPerGiB{};
};

/// The carrier beside its yardsticks in one run: a 10 MiB upload through qm-direct on a direct
/// path, through qm-direct over the relay (its allowance lifted), with nothing but ngtcp2 and
/// GnuTLS between two threads of this process (see BareQuicTransfer, which batches its socket I/O
/// as the carrier does), and the same bare transfer with the carriers' two TCP legs (it reads the
/// bytes from a loopback TCP connection and writes them to another, as the two carriers do), round
/// after round, each round starting with another of the four so that none is favoured by going
/// first. Reported: the medians of the rounds' throughput (MiB/s) and CPU seconds per GiB
/// (all the processes of a path: both carriers, and the relay; the bare transfer's two threads),
/// and the median of each round's ratio to each bare transfer. The TCP legs' far ends (the
/// uploading program and the sink) are counted on no side. The machine's load at the start is in
/// the label, since only ratios measured side by side mean much on a shared machine.
///
/// Between two of its uploads each path sleeps while the others run, as a recorder's carrier
/// sleeps between chunks; on a virtual machine such as the build computer it wakes slower for
/// it. With `warm` (the second argument 1), each measured upload follows one of its own path,
/// unmeasured: the figure for uploads that come one after another.
void BM_Upload10MiBBesideBareQuic(benchmark::State& state) {
    const auto rounds = static_cast<std::size_t>(state.range(0));
    const bool warm = state.range(1) != 0;
    const std::vector<char> data(uploadSize, 'q');
    const std::vector<std::uint8_t> bareData(uploadSize, 'q');
    Sink sink;
    testing::TempDir temp("quillmere-direct-bench");
    const std::string forward = "127.0.0.1:" + std::to_string(sink.port());

    const auto carrierPair = [&](const std::string& folder,
                                 const std::map<std::string, std::string>& env) {
        auto serve = std::make_unique<Helper>(
            "qm-direct",
            std::vector<std::string>{"serve", "--dir", (temp / folder / "serve").string(),
                                     "--forward", forward},
            env);
        auto dial = std::make_unique<Helper>(
            "qm-direct",
            std::vector<std::string>{"dial", "--dir", (temp / folder / "dial").string(), "--node",
                                     serve->event["node"], "--listen", "127.0.0.1:0"},
            env);
        return std::pair{std::move(serve), std::move(dial)};
    };
    auto [directServe, directDial] =
        carrierPair("direct", {{"QUILLMERE_DIRECT_DISCOVERY", "loopback"}});
    // The relay's own speed, with its per-peer allowance (16 MiB/s by default, which a relayed
    // transfer on loopback reaches at once) lifted out of the way.
    const Helper relay("qm-relay", {"--listen", "127.0.0.1:0", "--peer-mib", "4096"}, {});
    auto [relayedServe, relayedDial] =
        carrierPair("relayed", {{"QUILLMERE_DIRECT_DISCOVERY", "loopback"},
                                {"QUILLMERE_DIRECT_RELAY", relay.event["listen"]},
                                {"QUILLMERE_DIRECT_RELAY_ONLY", "1"}});
    benchmarks::BareQuicTransfer bare;

    const std::string directAddress = directDial->event["listen"];
    const std::string relayedAddress = relayedDial->event["listen"];
    std::vector<ComparedPath> paths;
    paths.push_back({"direct",
                     [&] { upload(directAddress, data); },
                     [&] { return directServe->cpuSeconds() + directDial->cpuSeconds(); },
                     {},
                     {}});
    paths.push_back({"relay",
                     [&] { upload(relayedAddress, data); },
                     [&] {
                         return relayedServe->cpuSeconds() + relayedDial->cpuSeconds() +
                                relay.cpuSeconds();
                     },
                     {},
                     {}});
    paths.push_back({"bare",
                     [&] {
                         if (bare.upload(bareData) != bareData.size())
                             throw std::runtime_error("the bare upload did not arrive whole");
                     },
                     [&] { return bare.cpuSeconds(); },
                     {},
                     {}});
    paths.push_back({"bare_tcp",
                     [&] {
                         if (bare.uploadThroughTcp(bareData) != bareData.size())
                             throw std::runtime_error("the bare upload did not arrive whole");
                     },
                     [&] { return bare.cpuSeconds(); },
                     {},
                     {}});
    // The handshakes and the first streams, outside the measurement.
    for (auto& p : paths)
        p.upload();

    std::vector<double> directRatio, relayRatio, cpuRatio;
    std::vector<double> directTcpRatio, relayTcpRatio, cpuTcpRatio;
    for (auto _ : state) {
        for (std::size_t round = 0; round < rounds; ++round) {
            std::map<std::string, std::pair<double, double>> seconds;  // wall, CPU
            for (std::size_t k = 0; k < paths.size(); ++k) {
                auto& p = paths[(round + k) % paths.size()];
                if (warm)
                    p.upload();
                const double cpuBefore = p.cpuSeconds();
                const auto start = std::chrono::steady_clock::now();
                p.upload();
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const double cpu = p.cpuSeconds() - cpuBefore;
                constexpr double mib = static_cast<double>(uploadSize) / (1 << 20);
                p.mibPerSecond.push_back(mib / wall);
                p.cpuPerGiB.push_back(cpu * 1024 / mib);
                seconds[p.name] = {wall, cpu};
            }
            directRatio.push_back(seconds["bare"].first / seconds["direct"].first);
            relayRatio.push_back(seconds["bare"].first / seconds["relay"].first);
            cpuRatio.push_back(seconds["direct"].second / seconds["bare"].second);
            directTcpRatio.push_back(seconds["bare_tcp"].first / seconds["direct"].first);
            relayTcpRatio.push_back(seconds["bare_tcp"].first / seconds["relay"].first);
            cpuTcpRatio.push_back(seconds["direct"].second / seconds["bare_tcp"].second);
        }
    }
    for (const auto& p : paths) {
        state.counters[p.name + "_MiB/s"] = median(p.mibPerSecond);
        state.counters[p.name + "_CPUs/GiB"] = median(p.cpuPerGiB);
    }
    state.counters["direct/bare"] = median(directRatio);
    state.counters["relay/bare"] = median(relayRatio);
    state.counters["direct/bare_CPU"] = median(cpuRatio);
    state.counters["direct/bare_tcp"] = median(directTcpRatio);
    state.counters["relay/bare_tcp"] = median(relayTcpRatio);
    state.counters["direct/bare_tcp_CPU"] = median(cpuTcpRatio);
    double load = 0;
    if (std::ifstream in("/proc/loadavg"); in)
        in >> load;
    state.SetLabel(std::to_string(rounds) + " rounds, alternating" + (warm ? ", warm" : "") +
                   "; load " + std::to_string(load).substr(0, 4));
}
// 9 rounds for a quick look; 31 for figures that a busy machine moves less; warm (1) for
// uploads that come one after another.
BENCHMARK(BM_Upload10MiBBesideBareQuic)
    ->Args({9, 0})
    ->Args({31, 0})
    ->Args({31, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// The relay's login table at a given size: every login comes from an address and key of its
/// own, 50 to a /24, so only the table's cap limits it. Logins are made a microsecond apart,
/// and a login lapses just under `size` microseconds after it was made: at each new step the
/// oldest one has lapsed.
class LoginTable {
public:
    explicit LoginTable(std::size_t size)
        : size_(size), logins_({.lifetime = std::chrono::nanoseconds(size * 1000 - 1),
                                .maxLogins = size,
                                .maxPerSource = 64}) {
        for (std::size_t i = 0; i < size; ++i)
            addAtNextStep();
    }
    /// A new key's login, one step later.
    RelayLogins::Admission addAtNextStep() {
        now_ += std::chrono::microseconds(1);
        return logIn(next_++);
    }
    /// A new key's login, with no time passing.
    RelayLogins::Admission addNow() { return logIn(next_++); }
    /// The renewal of one of the logins held (`n` counts round them), with no time passing.
    RelayLogins::Admission renewNow(std::uint64_t n) { return logIn(next_ - size_ + n % size_); }

private:
    RelayLogins::Admission logIn(std::uint64_t n) {
        return logins_.logIn(key(n), address(n), {}, now_);
    }
    static NodePublicKey key(std::uint64_t n) {
        NodePublicKey k{};
        for (std::size_t i = 0; i < 8; ++i)
            k[i] = static_cast<std::uint8_t>(n >> (8 * i));
        k[31] = 0x5a;
        return k;
    }
    static asio::ip::udp::endpoint address(std::uint64_t n) {
        const std::uint64_t source = n / 50, host = n % 50 + 1;
        const asio::ip::address_v4 ip(
            static_cast<std::uint32_t>((10U << 24) | ((source & 0xffff) << 8) | host));
        return {ip, static_cast<std::uint16_t>(1000 + source / 0x10000)};
    }

    std::uint64_t size_;
    RelayLogins logins_;
    RelayLogins::Clock::time_point now_{std::chrono::hours(1)};
    std::uint64_t next_ = 0;
};

/// A new key's login at a full table with nothing lapsed: refused. This is the login a flood
/// brings once the table is full.
void BM_RelayLoginRefusedAtCap(benchmark::State& state) {
    LoginTable table(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        if (table.addNow() != RelayLogins::Admission::tableFull)
            state.SkipWithError("a login past the cap was taken");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RelayLoginRefusedAtCap)->RangeMultiplier(10)->Range(1'000, 100'000);

/// A new key's login at a full table whose oldest login has just lapsed: it takes its place.
void BM_RelayLoginReplacingTheLapsed(benchmark::State& state) {
    LoginTable table(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        if (table.addAtNextStep() != RelayLogins::Admission::admitted)
            state.SkipWithError("no room was made from the lapsed login");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RelayLoginReplacingTheLapsed)->RangeMultiplier(10)->Range(1'000, 100'000);

/// The renewal of a login in a full table, each time another endpoint's.
void BM_RelayLoginRenewal(benchmark::State& state) {
    LoginTable table(static_cast<std::size_t>(state.range(0)));
    std::uint64_t n = 0;
    for (auto _ : state)
        if (table.renewNow(n++) != RelayLogins::Admission::admitted)
            state.SkipWithError("a renewal was refused");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RelayLoginRenewal)->RangeMultiplier(10)->Range(1'000, 100'000);

}  // namespace
}  // namespace quillmere
