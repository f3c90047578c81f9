#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <openssl/evp.h>

#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Parties {
    Identity recorder = Identity::make("Recorder");
    Identity library = Identity::make("Library");
};

EnvelopeMeta chunkMeta() {
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::chunk;
    meta.device = "Studio Mac";
    meta.startedAt = Date(1765770000);
    meta.seq = 1;
    meta.duration = 120;
    meta.name = "chunk.m4a";
    meta.ext = "m4a";
    return meta;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

/// The anchor: ChaCha20-Poly1305 through EVP alone, on the same bytes, into a buffer that is
/// already there; what sealing could cost with no envelope around it.
void rawCipher(bool seal, const Bytes& in, Bytes& out, std::uint8_t* tag) {
    static const std::uint8_t key[32] = {1};
    static const std::uint8_t nonce[12] = {2};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key, nonce, seal ? 1 : 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size()));
    if (seal) {
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &written);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag);
    } else {
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &written);
    }
}

/// Reports the envelope's time per item beside the raw cipher's on the same payload, both
/// measured in the same iterations so that a busy machine slows both alike.
void report(benchmark::State& state, double envelope, double raw) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["envelope_us"] = envelope / n * 1e6;
    state.counters["raw_evp_us"] = raw / n * 1e6;
    state.counters["pct_of_raw"] = raw / envelope * 100;
    state.counters["fixed_us"] = (envelope - raw) / n * 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

/// Runs the raw cipher and the envelope once in every iteration, the one going first changing
/// each time, so that neither always finds the caches the other warmed (the envelope's time is
/// the iteration's), and reports the two side by side.
template <typename Raw, typename Wrapped>
void timeBesideRaw(benchmark::State& state, Raw raw, Wrapped envelope) {
    double envelopeTime = 0, rawTime = 0;
    bool rawFirst = true;
    const auto timed = [](auto& work) {
        const auto t0 = Clock::now();
        work();
        return seconds(Clock::now() - t0);
    };
    for (auto _ : state) {
        double r = 0, e = 0;
        if (rawFirst) {
            r = timed(raw);
            e = timed(envelope);
        } else {
            e = timed(envelope);
            r = timed(raw);
        }
        rawFirst = !rawFirst;
        rawTime += r;
        envelopeTime += e;
        state.SetIterationTime(e);
    }
    report(state, envelopeTime, rawTime);
}

// Sealing a payload for the library: the recorder's cost per chunk, file or command.
void BM_EnvelopeSeal(benchmark::State& state) {
    const Parties parties;
    const Bytes payload = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    const Card card = parties.library.card();
    const EnvelopeMeta meta = chunkMeta();
    Bytes rawOut(payload.size() + 16);
    std::uint8_t tag[16];
    timeBesideRaw(
        state,
        [&] {
            rawCipher(true, payload, rawOut, tag);
            benchmark::DoNotOptimize(rawOut.data());
        },
        [&] {
            Bytes envelope = Envelope::seal(payload, meta, parties.recorder, card);
            benchmark::DoNotOptimize(envelope.data());
        });
}

// Opening an envelope from the recorder: the library's cost per received item.
void BM_EnvelopeOpen(benchmark::State& state) {
    const Parties parties;
    const Bytes payload = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    const Bytes envelope =
        Envelope::seal(payload, chunkMeta(), parties.recorder, parties.library.card());
    const Card card = parties.recorder.card();
    Bytes ciphertext(payload.size() + 16), plain(payload.size() + 16);
    std::uint8_t tag[16];
    rawCipher(true, payload, ciphertext, tag);
    ciphertext.resize(payload.size());
    timeBesideRaw(
        state,
        [&] {
            rawCipher(false, ciphertext, plain, tag);
            benchmark::DoNotOptimize(plain.data());
        },
        [&] {
            auto opened = Envelope::open(envelope, parties.library, card);
            benchmark::DoNotOptimize(opened.payload.data());
        });
}

// Sealing into a buffer the caller keeps from one envelope to the next: the payload is written
// once, by the cipher, as the raw anchor writes into its own buffer.
void BM_EnvelopeSealInto(benchmark::State& state) {
    const Parties parties;
    const Bytes payload = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    const Card card = parties.library.card();
    const EnvelopeMeta meta = chunkMeta();
    Bytes rawOut(payload.size() + 16);
    Bytes envelope;
    Envelope::seal(payload, meta, parties.recorder, card, envelope);
    std::uint8_t tag[16];
    timeBesideRaw(
        state,
        [&] {
            rawCipher(true, payload, rawOut, tag);
            benchmark::DoNotOptimize(rawOut.data());
        },
        [&] {
            Envelope::seal(payload, meta, parties.recorder, card, envelope);
            benchmark::DoNotOptimize(envelope.data());
        });
}

// Opening into a payload buffer the caller keeps.
void BM_EnvelopeOpenInto(benchmark::State& state) {
    const Parties parties;
    const Bytes payload = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    const Bytes envelope =
        Envelope::seal(payload, chunkMeta(), parties.recorder, parties.library.card());
    const Card card = parties.recorder.card();
    Bytes ciphertext(payload.size() + 16), plain(payload.size() + 16);
    std::uint8_t tag[16];
    rawCipher(true, payload, ciphertext, tag);
    ciphertext.resize(payload.size());
    Bytes opened;
    Envelope::open(envelope, parties.library, card, opened);
    timeBesideRaw(
        state,
        [&] {
            rawCipher(false, ciphertext, plain, tag);
            benchmark::DoNotOptimize(plain.data());
        },
        [&] {
            auto meta = Envelope::open(envelope, parties.library, card, opened);
            benchmark::DoNotOptimize(meta);
            benchmark::DoNotOptimize(opened.data());
        });
}

// The fixed cost of an envelope beside its floor, on an empty payload. The agreement of the two
// identities' keys is kept after the first envelope between them, so sealing costs the
// ephemeral key pair and one agreement, and opening one agreement: `seal_floor_us` and
// `open_floor_us` are those X25519 operations alone, measured in the same iterations.
void BM_EnvelopeFixedCost(benchmark::State& state) {
    const Parties parties;
    const Card libraryCard = parties.library.card();
    const Card recorderCard = parties.recorder.card();
    const auto peer = parties.library.privateKey.publicKey();
    double sealTime = 0, openTime = 0, agreementTime = 0, keyPairTime = 0;
    std::uint64_t sealOperations = 0, openOperations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto shared = parties.recorder.privateKey.sharedSecret(peer);
        benchmark::DoNotOptimize(shared.data());
        const auto t1 = Clock::now();
        auto ephemeral = crypto::X25519PrivateKey::generate();
        benchmark::DoNotOptimize(ephemeral);
        const auto t2 = Clock::now();
        const auto beforeSeal = crypto::x25519Operations();
        const Bytes envelope = Envelope::seal({}, chunkMeta(), parties.recorder, libraryCard);
        const auto t3 = Clock::now();
        const auto beforeOpen = crypto::x25519Operations();
        auto opened = Envelope::open(envelope, parties.library, recorderCard);
        benchmark::DoNotOptimize(opened.payload.data());
        const auto t4 = Clock::now();
        sealOperations += beforeOpen - beforeSeal;
        openOperations += crypto::x25519Operations() - beforeOpen;
        agreementTime += seconds(t1 - t0);
        keyPairTime += seconds(t2 - t1);
        sealTime += seconds(t3 - t2);
        openTime += seconds(t4 - t3);
        state.SetIterationTime(seconds(t4 - t2));
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["seal_us"] = sealTime / n * 1e6;
    state.counters["open_us"] = openTime / n * 1e6;
    state.counters["x25519_us"] = agreementTime / n * 1e6;
    state.counters["keypair_us"] = keyPairTime / n * 1e6;
    state.counters["seal_floor_us"] = (keyPairTime + agreementTime) / n * 1e6;
    state.counters["open_floor_us"] = agreementTime / n * 1e6;
    state.counters["seal_x25519_ops"] = static_cast<double>(sealOperations) / n;
    state.counters["open_x25519_ops"] = static_cast<double>(openOperations) / n;
}

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;

// 4 KiB (a command), 500 KB (a two-minute chunk), 1 and 2 MiB (files and mirror batches).
BENCHMARK(BM_EnvelopeSeal)
    ->Arg(4 * kib)
    ->Arg(500'000)
    ->Arg(1 * mib)
    ->Arg(2 * mib)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeOpen)
    ->Arg(4 * kib)
    ->Arg(500'000)
    ->Arg(1 * mib)
    ->Arg(2 * mib)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeSealInto)
    ->Arg(500'000)
    ->Arg(1 * mib)
    ->Arg(2 * mib)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeOpenInto)
    ->Arg(500'000)
    ->Arg(1 * mib)
    ->Arg(2 * mib)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeFixedCost)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere
