/*
 * Turns recordings of real voices into test conversations whose turns are known exactly. Once a
 * check has found the sounds and tools installed, clips are trimmed to their speech and appended
 * to a Recording, which notes the seconds and speaker of each turn as it grows. Written out as
 * WAV, it can be heard under other conditions through gain ramps or sox. Samples and seconds are
 * converted with the one SpeechAudio::sampleRate, so turn times match the written file.
 */
#include "QuillmerePipelineTests/Speakers/RealVoices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"

namespace quillmere::testing {

Sound trimmedSound(const std::filesystem::path& file) {
    auto sound = SpeechAudio(file).readAll();
    std::size_t first = 0, last = sound.size();
    // A sound with nothing above 0.01 runs `first` to the end; the loop below then stops at once
    // and the result is empty.
    while (first < sound.size() && std::fabs(sound[first]) <= 0.01f)
        ++first;
    while (last > first && std::fabs(sound[last - 1]) <= 0.01f)
        --last;
    return Sound(sound.begin() + static_cast<std::ptrdiff_t>(first),
                 sound.begin() + static_cast<std::ptrdiff_t>(last));
}

std::string missingRealVoices(bool speechTools) {
    // Checks stop at the first lack, so only that one is named.
    const auto recording = realSpeechRecording();
    if (!std::filesystem::exists(recording))
        return "the real recording " + recording.string() + " (scripts/setup keeps it)";
    if (alsaVoiceClips().size() < 8)
        return "the alsa-utils test sounds";
    if (speechTools && !speechToolsAvailable())
        return "espeak-ng or sox";
    return "";
}

void requireRealVoices(bool speechTools) {
    const std::string missing = missingRealVoices(speechTools);
    if (missing.empty())
        return;
    const char* ci = std::getenv("CI");
    // FAIL and GTEST_SKIP return from this function only, so the fixture has to look at the test's
    // state itself.
    if (ci && std::string(ci) == "true")
        FAIL() << missing << " missing";
    GTEST_SKIP() << missing << " missing";
}

std::vector<std::filesystem::path> alsaVoiceClips() {
    const std::filesystem::path folder = "/usr/share/sounds/alsa";
    std::vector<std::filesystem::path> clips;
    // With the error code, a folder that cannot be opened gives no entries instead of throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".wav" && entry.path().stem() != "Noise")
            clips.push_back(entry.path());
    // Directory order is unspecified; sorting keeps clip indices the same from run to run.
    std::sort(clips.begin(), clips.end());
    return clips;
}

void Recording::add(const Sound& sound, int speaker, double pauseBefore) {
    constexpr double rate = SpeechAudio::sampleRate;
    samples.resize(samples.size() + static_cast<std::size_t>(pauseBefore * rate), 0.0f);
    // Taken from the sample count after the pause, so rounding a pause to whole samples never
    // makes turns drift.
    const double start = static_cast<double>(samples.size()) / rate;
    samples.insert(samples.end(), sound.begin(), sound.end());
    turns.push_back({start, static_cast<double>(samples.size()) / rate});
    who.push_back(speaker);
}

void Recording::write(const std::filesystem::path& wav) const {
    // Padding a copy leaves `samples` ready for further turns or another write.
    auto padded = samples;
    padded.resize(padded.size() + SpeechAudio::sampleRate, 0.0f);
    writeWav(wav, padded, SpeechAudio::sampleRate, 1);
}

Sound withGainRamps(const Sound& sound) {
    Sound out(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i) {
        const double t = static_cast<double>(i) / SpeechAudio::sampleRate;
        // One swing takes 17 s: −6 dB at 0 s, 0 dB at 4.25 s (factor 1), −12 dB at 12.75 s (about
        // 0.25). The factor never exceeds 1, so nothing is pushed into clipping.
        const double decibels = -6 + 6 * std::sin(2 * std::numbers::pi * t / 17);
        out[i] = sound[i] * static_cast<float>(std::pow(10.0, decibels / 20));
    }
    return out;
}

void sox(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"sox"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (runQuietly(command) != 0)
        throw std::runtime_error("sox failed");
}

}  // namespace quillmere::testing
