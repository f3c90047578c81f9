// The voice printer over long recordings: the speaker stage reads the file twice more to measure
// each speaker's print from its turns; its speed against real time and the memory it needs, for
// ten minutes and an hour, so that what it costs can be seen to stay flat with length.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ProcessMemory.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

/// The whisper.cpp sample's man and the alsa-utils voice taking turns with pauses, written a
/// turn at a time; the turns of each.
struct Talk {
    testing::TempDir dir{"quillmere-voice-printer-bench"};
    std::map<int, std::filesystem::path> files;
    std::map<int, std::map<std::string, std::vector<TimeRange>>> turns;
    std::string error;

    const std::filesystem::path* file(int minutes) {
        if (files.contains(minutes))
            return &files[minutes];
        const auto jfk = testing::realSpeechRecording();
        const std::filesystem::path alsa = "/usr/share/sounds/alsa/Front_Left.wav";
        if (!std::filesystem::exists(jfk) || !std::filesystem::exists(alsa)) {
            error = "the real recording or the alsa-utils sounds are missing";
            return nullptr;
        }
        const std::vector<std::vector<float>> voices{SpeechAudio(jfk).readAll(),
                                                     SpeechAudio(alsa).readAll()};
        const auto wav = dir / ("talk-" + std::to_string(minutes) + ".wav");
        std::ofstream out(wav, std::ios::binary);
        auto put = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        const auto total = static_cast<std::uint32_t>(minutes * 60 * 16000);
        out.write("RIFF", 4);
        put(36 + total * 2, 4);
        out.write("WAVEfmt ", 8);
        put(16, 4);
        put(1, 2);
        put(1, 2);
        put(16000, 4);
        put(32000, 4);
        put(2, 2);
        put(16, 2);
        out.write("data", 4);
        put(total * 2, 4);
        std::uint32_t written = 0;
        auto& speakerTurns = turns[minutes];
        for (int k = 0; written < total; ++k) {
            const auto& voice = voices[static_cast<std::size_t>(k % 2)];
            const double start = written / 16000.0;
            for (int repeat = 0; repeat < (k % 2 ? 6 : 1) && written < total; ++repeat)
                for (float v : voice) {
                    if (written >= total)
                        break;
                    const auto s = static_cast<std::int16_t>(v * 32767);
                    put(static_cast<std::uint16_t>(s), 2);
                    ++written;
                }
            speakerTurns[k % 2 ? "B" : "A"].push_back({start, written / 16000.0});
            for (int pause = 0; pause < 8000 && written < total; ++pause, ++written)
                put(0, 2);
        }
        return &(files[minutes] = wav);
    }
};

Talk& talk() {
    static Talk t;
    return t;
}

void BM_VoicePrintsOfALongRecording(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const auto* file = talk().file(minutes);
    if (!file) {
        state.SkipWithError(talk().error.c_str());
        return;
    }
    const VoicePrinter printer;
    double seconds = 0;
    bench::resetPeakMemory();
    const double before = bench::statusMegabytes("VmRSS");
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto prints = printer.prints(*file, talk().turns[minutes]);
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        benchmark::DoNotOptimize(prints);
    }
    state.counters["RTF"] = seconds / static_cast<double>(state.iterations()) / (minutes * 60.0);
    // What the prints add to the memory resident before them.
    state.counters["added_MB"] = bench::statusMegabytes("VmHWM") - before;
}
BENCHMARK(BM_VoicePrintsOfALongRecording)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
