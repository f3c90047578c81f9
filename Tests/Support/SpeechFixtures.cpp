/*
 * Makes speech for tests by running outside programs, and filters it to a telephone's band.
 * speak() chains two programs through runQuietly(), with a temporary WAV between them, and
 * speechToolsAvailable() probes the same two beforehand. The paths of the real recording and of
 * the whisper program both hang off one install prefix fixed at compile time.
 */
#include "Support/SpeechFixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>

extern char** environ;

namespace quillmere::testing {

// An empty list and a child ended by a signal also give -1, so only 0 means success.
int runQuietly(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return -1;
    }
    // These pointers borrow the strings in `arguments`, and the closing null marks the end of the
    // list.
    std::vector<char*> argv;
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool speechToolsAvailable() {
    // Probed once per process: a tool installed later goes unnoticed until the next run.
    static const bool available = runQuietly({"espeak-ng", "--version"}) == 0 &&
                                  runQuietly({"sox", "--version"}) == 0;
    return available;
}

void speak(const std::string& text, const std::filesystem::path& wav, const std::string& voice,
           int rate, int wordsPerMinute) {
    const auto raw = wav.string() + ".espeak.wav";
    // The "--" ends the options, so a text that starts with a dash is spoken.
    if (runQuietly({"espeak-ng", "-v", voice, "-s", std::to_string(wordsPerMinute), "-w", raw,
                    "--", text}) != 0) {
        throw std::runtime_error("espeak-ng failed for " + wav.string());
    }
    const int converted = runQuietly({"sox", raw, "-r", std::to_string(rate), "-c", "1", "-b",
                                      "16", wav.string()});
    // Removed before the result is checked, so a failed conversion leaves no intermediate file.
    std::filesystem::remove(raw);
    if (converted != 0) {
        throw std::runtime_error("sox failed for " + wav.string());
    }
}

std::filesystem::path realSpeechRecording() {
    return std::filesystem::path(QUILLMERE_WHISPER_PREFIX) / "share" / "samples" / "jfk.mp3";
}

const std::vector<std::string>& realSpeechWords() {
    static const std::vector<std::string> words{
        "and", "so",   "my",  "fellow", "americans", "ask",  "not", "what", "your", "country", "can",
        "do",  "for",  "you", "ask",    "what",      "you",  "can", "do",   "for",  "your",    "country"};
    return words;
}

std::filesystem::path whisperCommandLine() {
    return std::filesystem::path(QUILLMERE_WHISPER_PREFIX) / "bin" / "whisper-cli";
}

std::vector<float> telephoneBand(const std::vector<float>& samples) {
    constexpr int taps = 101;
    // The cutoff is a fraction of the sampling rate (0.2125), so the filter is right only for 16
    // kHz input.
    constexpr double cutoff = 3400.0 / 16000.0;
    constexpr double pi = std::numbers::pi;
    std::vector<double> h(taps);
    double sum = 0;
    for (int i = 0; i < taps; ++i) {
        // n runs from -50 to 50. The odd tap count puts one tap exactly at 0, where the sinc
        // formula would divide by zero and its limit, 2 * cutoff = 0.425, is used.
        const double n = i - (taps - 1) / 2.0;
        const double sinc = n == 0 ? 2 * cutoff : std::sin(2 * pi * cutoff * n) / (pi * n);
        h[static_cast<std::size_t>(i)] = sinc * (0.54 - 0.46 * std::cos(2 * pi * i / (taps - 1)));
        sum += h[static_cast<std::size_t>(i)];
    }
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double v = 0;
        for (int k = 0; k < taps; ++k) {
            // Shifting by half the filter (50) centres it on sample i, so the output isn't
            // delayed. For i = 0, k = 50 reads sample 0 and larger k falls before the start;
            // samples outside count as silence.
            const auto at = static_cast<std::ptrdiff_t>(i) - k + (taps - 1) / 2;
            if (at >= 0 && at < static_cast<std::ptrdiff_t>(samples.size()))
                v += h[static_cast<std::size_t>(k)] * samples[static_cast<std::size_t>(at)];
        }
        // Dividing by the sum of the taps gives a constant signal unit gain away from the ends.
        out[i] = static_cast<float>(v / sum);
    }
    return out;
}

}  // namespace quillmere::testing
