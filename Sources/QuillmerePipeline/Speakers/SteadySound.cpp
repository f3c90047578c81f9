#include "QuillmerePipeline/Speakers/SteadySound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "QuillmerePipeline/Speakers/Distance.hpp"
#include "QuillmerePipeline/Speakers/Gaussian.hpp"

namespace quillmere::diarization {

bool voiced(const Moments& m) {
    if (m.count < minimumPitchFrames)
        return true;  // too little to say: the clustering has already judged it
    const double mean = m.loudnessSum / m.count;
    const double spread = std::sqrt(std::max(m.loudnessSquares / m.count - mean * mean, 0.0));
    constexpr double steadiestVoice = 0.75;  // nats of power
    constexpr double mostlyPitched = 0.65;   // of the frames
    // Noise as loud as the voice fills its pauses and hides its pitch, but its syllables still
    // rise and fall over the noise.
    const auto& modulation = m.modulation;
    const bool syllables = modulation.frames >= fewSecondsOfSyllables * framesPerSecond;
    const double depth = syllables ? modulation.depth() : 0;
    if (spread < steadiestVoice && m.pitchCount < mostlyPitched * m.count &&
        !(syllables && depth >= syllablesThroughNoise))
        return false;
    if (m.pitchCount >= minimumPitchFrames) {
        const double pitch = m.pitchSum / m.pitchCount;
        constexpr double steadiestPitch = 0.01;  // a sixtieth of a semitone
        if (std::sqrt(std::max(m.pitchSquares / m.pitchCount - pitch * pitch, 0.0)) <
            steadiestPitch)
            return false;
    }
    double flux = 1;  // of twice the variance; as speech when not measured
    if (m.fluxCount >= minimumFrames) {
        std::vector<double> mean, covariance;
        m.estimate(mean, covariance);
        double variance = 0;
        for (std::size_t k = 0; k < dimension; ++k)
            variance += covariance[k * dimension + k];
        flux = variance > 0 ? m.fluxSum / m.fluxCount / (2 * variance) : 1;
        if (flux < heldSound)
            return false;
    }
    // The rise and fall of syllables is judged only over enough of them, and a beat and its
    // repeat only over enough beats: as the groups they were measured on.
    if (!syllables)
        return true;
    if (depth < shallowestSyllables)
        return false;
    if (modulation.frames < fewSecondsOfSound * framesPerSecond)
        return true;
    if (modulation.beat() >= steadyBeat && flux < beatenSound)
        return false;
    return !(depth < mutedSyllables && flux < heldForMusic);
}

void joinNoiseLike(const std::map<int, Moments>& groups, std::set<int>& noise,
                   double pitchWeight) {
    if (noise.empty())
        return;
    const double fewFrames = fewSecondsOfSound * framesPerSecond;
    std::set<int> joined;
    for (const auto& [group, m] : groups) {
        if (noise.contains(group) || m.count >= fewFrames)
            continue;
        const Gaussian own(m);
        double toNoise = std::numeric_limits<double>::infinity(), toVoice = toNoise;
        for (const auto& [other, n] : groups) {
            if (other == group || (!noise.contains(other) && n.count < fewFrames))
                continue;
            auto& nearest = noise.contains(other) ? toNoise : toVoice;
            nearest = std::min(nearest, distance(own, Gaussian(n)).total(pitchWeight));
        }
        if (toNoise < toVoice)
            joined.insert(group);
    }
    noise.insert(joined.begin(), joined.end());
}

}  // namespace quillmere::diarization
