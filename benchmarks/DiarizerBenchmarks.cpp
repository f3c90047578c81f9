// The diarizer over long recordings: its speed against real time and the memory it needs, for ten
// minutes, an hour and three hours of speech, so that what it costs per minute can be seen to stay
// flat.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessMemory.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

/// Real speech for the length asked: the whisper.cpp sample (one man) and the spoken names of
/// the alsa-utils test sounds (another speaker) taking turns, with pauses, written as a 16-bit WAV
/// file a turn at a time so that the benchmark never holds the recording either.
struct LongSpeech {
    testing::TempDir dir{"quillmere-diarizer-bench"};
    std::string error;

    std::filesystem::path file(int minutes) {
        const auto wav = dir / ("speech-" + std::to_string(minutes) + ".wav");
        if (std::filesystem::exists(wav))
            return wav;
        const auto jfk = testing::realSpeechRecording();
        if (!std::filesystem::exists(jfk)) {
            error = "the real recording is missing (scripts/setup keeps it)";
            return {};
        }
        std::vector<std::vector<float>> turns{SpeechAudio(jfk).readAll()};
        const std::filesystem::path alsa = "/usr/share/sounds/alsa";
        std::vector<float> other;
        for (const char* name : {"Front_Left", "Front_Right", "Front_Center", "Rear_Left",
                                 "Rear_Right", "Rear_Center", "Side_Left", "Side_Right"})
            if (std::filesystem::exists(alsa / (std::string(name) + ".wav"))) {
                auto clip = SpeechAudio(alsa / (std::string(name) + ".wav")).readAll();
                other.insert(other.end(), clip.begin(), clip.end());
            }
        if (!other.empty())
            turns.push_back(std::move(other));

        std::ofstream out(wav, std::ios::binary);
        auto put = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        const auto total = static_cast<std::uint32_t>(minutes * 60 * SpeechAudio::sampleRate);
        out.write("RIFF", 4);
        put(36 + total * 2, 4);
        out.write("WAVEfmt ", 8);
        put(16, 4);
        put(1, 2);  // PCM
        put(1, 2);
        put(SpeechAudio::sampleRate, 4);
        put(SpeechAudio::sampleRate * 2, 4);
        put(2, 2);
        put(16, 2);
        out.write("data", 4);
        put(total * 2, 4);
        std::uint32_t written = 0;
        std::vector<std::int16_t> pcm;
        for (std::size_t turn = 0; written < total; ++turn) {
            pcm.assign(SpeechAudio::sampleRate, 0);  // a second's pause
            for (const float v : turns[turn % turns.size()])
                pcm.push_back(
                    static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)));
            const auto n = std::min<std::size_t>(pcm.size(), total - written);
            out.write(reinterpret_cast<const char*>(pcm.data()),
                      static_cast<std::streamsize>(n * 2));
            written += static_cast<std::uint32_t>(n);
        }
        return wav;
    }
};

LongSpeech& longSpeech() {
    static LongSpeech s;
    return s;
}

void BM_DiarizeLongRecording(benchmark::State& state) {
    const auto minutes = static_cast<int>(state.range(0));
    const auto file = longSpeech().file(minutes);
    if (file.empty()) {
        state.SkipWithError(longSpeech().error.c_str());
        return;
    }
    ClassicDiarizer diarizer;
    diarizer.prepare({});
    double added = 0;
    std::size_t speakers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // What an earlier run freed goes back to the system first, so that the peak counts
        // what this run needs, whichever ran before it.
        malloc_trim(0);
        const double before = bench::statusMegabytes("VmRSS");
        bench::resetPeakMemory();
        state.ResumeTiming();
        const auto result = diarizer.process(file, {});
        state.PauseTiming();
        added = std::max(added, bench::statusMegabytes("VmHWM") - before);
        speakers = result.speakerEmbeddings ? result.speakerEmbeddings->size() : 0;
        state.ResumeTiming();
    }
    const double seconds = minutes * 60.0;
    state.counters["x_realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = added;
    state.counters["MB_per_min"] = added / minutes;
    state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK(BM_DiarizeLongRecording)
    ->Arg(10)
    ->Arg(60)
    ->Arg(180)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
