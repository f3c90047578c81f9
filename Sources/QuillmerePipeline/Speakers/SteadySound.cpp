#include "QuillmerePipeline/Speakers/SteadySound.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::diarization {

bool voiced(const Moments& m) {
    if (m.count < minimumPitchFrames)
        return true;  // too little to say: the clustering has already judged it
    const double mean = m.loudnessSum / m.count;
    const double spread = std::sqrt(std::max(m.loudnessSquares / m.count - mean * mean, 0.0));
    constexpr double steadiestVoice = 0.75;  // nats of power
    constexpr double mostlyPitched = 0.75;   // of the frames
    if (spread < steadiestVoice && m.pitchCount < mostlyPitched * m.count)
        return false;
    if (m.pitchCount >= minimumPitchFrames) {
        const double pitch = m.pitchSum / m.pitchCount;
        constexpr double steadiestPitch = 0.01;  // a sixtieth of a semitone
        if (std::sqrt(std::max(m.pitchSquares / m.pitchCount - pitch * pitch, 0.0)) <
            steadiestPitch)
            return false;
    }
    return true;
}

}  // namespace quillmere::diarization
