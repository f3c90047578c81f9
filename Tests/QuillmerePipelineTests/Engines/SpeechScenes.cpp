/*
 * Builds test audio with known answers: each turn becomes silence followed by spoken sound trimmed
 * of its quiet ends, and the ranges are measured from the growing sample buffer, so they match
 * what is written to the WAV.
 */
#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"

#include <cmath>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"

namespace quillmere::testing {

Scene makeScene(const std::filesystem::path& wav, const std::vector<SceneTurn>& turns,
                double trailingSilence) {
    constexpr double rate = SpeechAudio::sampleRate;
    Scene scene;
    scene.wav = wav;
    std::vector<float> samples;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const auto& turn = turns[i];
        // The fraction of a sample is dropped: at 16 kHz a pause of 0.5 s adds 8000 zeros.
        samples.resize(samples.size() + static_cast<std::size_t>(turn.pauseBefore * rate), 0.0f);
        const auto clipFile =
            wav.parent_path() / (wav.stem().string() + "-turn" + std::to_string(i) + ".wav");
        speak(turn.text, clipFile, turn.voice, static_cast<int>(rate), turn.wordsPerMinute);
        auto clip = SpeechAudio(clipFile).readAll();
        std::size_t first = 0, last = clip.size();
        // A clip with no sample above 0.01 drives `first` to its end, which leaves an empty clip
        // and a range whose start equals its end.
        while (first < clip.size() && std::fabs(clip[first]) <= 0.01f)
            ++first;
        while (last > first && std::fabs(clip[last - 1]) <= 0.01f)
            --last;
        clip = std::vector<float>(clip.begin() + static_cast<std::ptrdiff_t>(first),
                                  clip.begin() + static_cast<std::ptrdiff_t>(last));
        // Taken after the pause and before the clip is added, so the range holds neither.
        const double start = static_cast<double>(samples.size()) / rate;
        samples.insert(samples.end(), clip.begin(), clip.end());
        scene.speech.push_back({start, static_cast<double>(samples.size()) / rate});
    }
    samples.resize(samples.size() + static_cast<std::size_t>(trailingSilence * rate), 0.0f);
    scene.duration = static_cast<double>(samples.size()) / rate;
    writeWav(wav, samples, static_cast<int>(rate), 1);
    return scene;
}

}  // namespace quillmere::testing
