#include <benchmark/benchmark.h>

#include "QuillmereTransfer/Crypto.hpp"
#include "QuillmereTransfer/Envelope.hpp"

namespace quillmere {
namespace {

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

// Sealing a payload for the library: the recorder's cost per chunk, file or command.
void BM_EnvelopeSeal(benchmark::State& state) {
    const Parties parties;
    const Bytes payload = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    const Card card = parties.library.card();
    const EnvelopeMeta meta = chunkMeta();
    for (auto _ : state) {
        Bytes envelope = Envelope::seal(payload, meta, parties.recorder, card);
        benchmark::DoNotOptimize(envelope.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Opening an envelope from the recorder: the library's cost per received item.
void BM_EnvelopeOpen(benchmark::State& state) {
    const Parties parties;
    const Bytes payload = crypto::randomBytes(static_cast<std::size_t>(state.range(0)));
    const Bytes envelope =
        Envelope::seal(payload, chunkMeta(), parties.recorder, parties.library.card());
    const Card card = parties.recorder.card();
    for (auto _ : state) {
        auto opened = Envelope::open(envelope, parties.library, card);
        benchmark::DoNotOptimize(opened.payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t mib = 1024 * 1024;

BENCHMARK(BM_EnvelopeSeal)->Arg(1 * mib)->Arg(200 * mib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvelopeOpen)->Arg(1 * mib)->Arg(200 * mib)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
