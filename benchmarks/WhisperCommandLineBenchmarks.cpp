#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <whisper.h>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
#include "SideBySide.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WhisperModelGenerator.hpp"

extern char** environ;

using namespace quillmere;

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The words of a transcript with its line breaks and runs of spaces made single spaces, so
/// that both sides' texts compare whatever their line layout.
std::string words(const std::string& text) {
    std::istringstream in(text);
    std::string word, joined;
    while (in >> word)
        joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

/// One run of a program without a shell, its output and errors kept in files; waits for it by
/// its pid. Returns the exit status, or none when it could not be started or died of a signal.
std::optional<int> runProgram(const std::vector<std::string>& arguments, const fs::path& out,
                              const fs::path& err) {
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

/// One of the command-line program's closing time lines ("load time = 52.13 ms"), in seconds.
double reportedSeconds(const std::string& errors, const std::string& name) {
    const std::regex line(name + R"( time =\s*([0-9.]+) ms)");
    std::smatch match;
    if (!std::regex_search(errors, match, line))
        return 0;
    return std::stod(match[1].str()) / 1000.0;
}

/// How many windows the command-line program decoded again at a higher temperature.
double reportedFallbacks(const std::string& errors) {
    const std::regex line(R"(fallbacks =\s*([0-9]+) p /\s*([0-9]+) h)");
    std::smatch match;
    if (!std::regex_search(errors, match, line))
        return 0;
    return std::stod(match[1].str()) + std::stod(match[2].str());
}

/// A random-weight model of the published tiny model's dimensions, installed under the model
/// store's check the way a downloaded one is, and the real recording as the 16 kHz WAV file
/// both sides read (the command-line program reads only a few formats itself).
struct CommandLineBench {
    testing::TempDir dir{"quillmere-whisper-cli-bench"};
    AppPaths paths{dir / "root"};
    WhisperModel model;
    fs::path modelFile;
    fs::path wav = dir / "speech.wav";
    double seconds = 0;
    std::string problem;

    CommandLineBench() {
        const auto folder = ModelStore::whisperFolder(paths, "tiny");
        fs::create_directories(folder);
        modelFile = folder / "ggml-tiny.bin";
        testing::writeRandomWhisperModel(modelFile, testing::WhisperModelShape::tiny());
        model = {"tiny", "ggml-tiny.bin", ModelStore::sha1(modelFile)};
        const auto recording = testing::realSpeechRecording().string();
        if (testing::runQuietly({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", recording,
                                 "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()}) !=
            0) {
            problem = "ffmpeg cannot convert " + recording;
            return;
        }
        if (!fs::exists(testing::whisperCommandLine()))
            problem = "no whisper-cli at " + testing::whisperCommandLine().string();
        seconds = SpeechAudio(wav).duration();
    }
};

CommandLineBench& commandLineBench() {
    static CommandLineBench bench;
    return bench;
}

std::string transcript(const std::vector<SegmentDraft>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line.text + "\n";
    return words(text);
}

/// The project's Whisper engine against whisper.cpp's own command-line program: the same model,
/// recording, thread count (first argument) and decoding (greedy, best of 5, English, with or
/// without the temperature fallback: second argument). Like is compared with like, side by
/// side, the side going first changing every round:
/// - "fresh", a new engine that loads the model and transcribes the recording once, against
///   "cli", the whole program (started, loading, transcribing, writing its text, ended);
/// - "warm", the engine with its model kept from the calls before, as the pipeline makes it for
///   every recording after the first, against "bare_warm", whisper.cpp itself with its model
///   kept, decoding the same recording with the engine's settings in a decoding state of its
///   own (so that, as in the engine, the fallback's random draws start afresh).
/// `same_text` is 1 when the engine and the program wrote the same words (random weights: any
/// difference in decoding shows there).
void BM_WhisperAgainstCommandLine(benchmark::State& state) {
    auto& b = commandLineBench();
    if (!b.problem.empty()) {
        state.SkipWithError(b.problem.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    const bool fallback = state.range(1) != 0;
    WhisperTranscriber::Options options;
    options.models = {b.model};
    options.threads = threads;
    options.temperatureFallback = fallback;

    std::vector<std::string> command{testing::whisperCommandLine().string(),
                                     "-m",
                                     b.modelFile.string(),
                                     "-f",
                                     b.wav.string(),
                                     "-t",
                                     std::to_string(threads),
                                     "-l",
                                     "en",
                                     "-bs",
                                     "1",
                                     "-bo",
                                     "5",
                                     "-otxt",
                                     "-of",
                                     (b.dir / "cli").string()};
    if (!fallback)
        command.push_back("-nf");
    const auto out = b.dir / "cli.out";
    const auto err = b.dir / "cli.err";

    WhisperTranscriber warm(b.paths, options);
    const auto ours = transcript(warm.transcribe(b.wav, "en-US", "tiny"));  // loads the model
    if (runProgram(command, out, err) != 0) {
        state.SkipWithError("whisper-cli failed");
        return;
    }
    const bool sameText = ours == words(readAll(b.dir / "cli.txt"));

    // The bare side's model, kept like the engine's, and the engine's decoding settings.
    auto contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    std::unique_ptr<whisper_context, void (*)(whisper_context*)> bare(
        whisper_init_from_file_with_params_no_state(b.modelFile.c_str(), contextParams),
        &whisper_free);
    const auto samples = SpeechAudio(b.wav).readAll();
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
    params.language = "en";
    params.detect_language = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_special = false;
    params.print_timestamps = false;
    params.suppress_blank = false;
    params.temperature = 0.0f;
    params.temperature_inc = fallback ? 0.2f : 0.0f;
    params.greedy.best_of = 5;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;

    double cliLoad = 0, cliTotal = 0, cliFallbacks = 0;
    bool failed = false;
    bench::SideBySide sides;
    sides.add("warm", [&] { benchmark::DoNotOptimize(warm.transcribe(b.wav, "en-US", "tiny")); });
    sides.add("bare_warm", [&] {
        whisper_state* decoding = whisper_init_state(bare.get());
        whisper_full_with_state(bare.get(), decoding, params, samples.data(),
                                static_cast<int>(samples.size()));
        benchmark::DoNotOptimize(whisper_full_n_segments_from_state(decoding));
        whisper_free_state(decoding);
    });
    sides.add("fresh", [&] {
        WhisperTranscriber fresh(b.paths, options);
        benchmark::DoNotOptimize(fresh.transcribe(b.wav, "en-US", "tiny"));
    });
    sides.add("cli", [&] {
        if (runProgram(command, out, err) != 0) {
            failed = true;
            return;
        }
        const auto errors = readAll(err);
        cliLoad += reportedSeconds(errors, "load");
        cliTotal += reportedSeconds(errors, "total");
        cliFallbacks += reportedFallbacks(errors);
    });
    for (auto _ : state) {
        state.SetIterationTime(sides.round());
        if (failed) {
            state.SkipWithError("whisper-cli failed");
            return;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    sides.report(state, false);
    sides.ratio(state, "warm_in_bare_warm", 0, 1);
    sides.ratio(state, "fresh_in_cli", 2, 3);
    state.counters["cli_load_s"] = cliLoad / n;
    state.counters["cli_total_s"] = cliTotal / n;
    state.counters["cli_fallbacks"] = cliFallbacks / n;
    state.counters["same_text"] = sameText ? 1 : 0;
    state.counters["audio_s"] = b.seconds;
}
BENCHMARK(BM_WhisperAgainstCommandLine)
    ->ArgNames({"threads", "fallback"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace
