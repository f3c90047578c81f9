#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace quillmere::diarization {

/// The hum of the mains (50 or 60 Hz and its harmonics, from a power supply, a transformer or
/// an earth loop) found in 16 kHz sound, and the notches that take it out. A hum as loud as the
/// voices fills the bands a voice-activity detector and the cepstra read with the same tones
/// all the time: speech is heard everywhere and every voice sounds alike. The notches are a few
/// hertz wide, so the voices between the harmonics keep their sound.
class MainsHum {
public:
    /// The mains frequencies looked for.
    static constexpr double mainsHz[] = {50, 60};
    /// Harmonics are looked for up to here (a buzz reaches further than a transformer's hum).
    static constexpr double highestHz = 2000;
    /// A harmonic is there when its line stands this far above the spectrum beside it, and
    /// its peak holds at least this share of the sound's power.
    static constexpr double lineDecibels = 10;
    /// Its line stands at least this far above the spectrum beside it in each part of the
    /// sound's time.
    static constexpr double lastingLineDecibels = 6;
    static constexpr double smallestShare = 1e-5;
    /// A hum has at least this many of its harmonics there, at the multiples of one frequency
    /// within this much of the mains' (a grid holds its frequency far closer), one after the
    /// other or every other one: a single steady tone is no hum.
    static constexpr int fewestHarmonics = 3;
    static constexpr double mainsWanderHz = 0.5;
    /// How near a multiple a line must lie (the spectrum's lines are read to a tenth of a hertz
    /// or so; the mains wanders a little while the hum is heard, its harmonics as many times
    /// more).
    static constexpr double seriesHz = 0.25, seriesShare = 0.0002;
    /// Once a hum is found, its fainter harmonics are notched too, where their lines stand this
    /// far above the spectrum beside them.
    static constexpr double faintLineDecibels = 4;
    /// Each notch's width at half its power.
    static constexpr double notchHz = 4;

    /// The hum in `samples` (a stretch of the recording long enough to average its spectrum
    /// over: a few seconds or more), or none.
    static std::optional<MainsHum> find(const float* samples, std::size_t count);

    /// The mains frequency found, and the harmonics notched (in hertz, refined to where their
    /// lines lie).
    double mains() const { return mains_; }
    const std::vector<double>& harmonics() const { return harmonics_; }

    /// Takes the hum out of the next samples of the recording, in place: the notches keep their
    /// state from one call to the next, so a recording may be given block by block.
    void remove(float* samples, std::size_t count);
    void remove(std::vector<float>& samples) { remove(samples.data(), samples.size()); }

private:
    struct Notch {
        double b0, b1, b2, a1, a2;
        double z1 = 0, z2 = 0;
    };
    MainsHum(double mains, std::vector<double> harmonics);

    double mains_;
    std::vector<double> harmonics_;
    std::vector<Notch> notches_;
};

}  // namespace quillmere::diarization
