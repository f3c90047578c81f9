#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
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

/// The same 10 MB upload with nothing but ngtcp2 and GnuTLS between two threads of this process
/// (see BareQuicTransfer): the pace QUIC itself allows here, beside which the carrier is read.
void BM_Upload10MBBareQuic(benchmark::State& state) {
    const std::vector<std::uint8_t> data(uploadSize, 'q');
    benchmarks::BareQuicTransfer transfer;
    if (transfer.upload(data) != data.size())  // a first stream, outside the measurement
        state.SkipWithError("the bare upload did not arrive whole");
    for (auto _ : state)
        if (transfer.upload(data) != data.size())
            state.SkipWithError("the bare upload did not arrive whole");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uploadSize));
    state.SetLabel("bare ngtcp2");
}
BENCHMARK(BM_Upload10MBBareQuic)->Unit(benchmark::kMillisecond)->UseRealTime();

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
