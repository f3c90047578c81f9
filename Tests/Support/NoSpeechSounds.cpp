/*
 * Builds test sounds without speech: synthesised chords, melodies and drums, and several kinds of
 * noise. noSpeech picks the recipe. The musical parts add samples into one shared buffer of
 * doubles, which scaled() brings to a target level at the end, while the noises take a fixed
 * factor. Musical choices are drawn from one seeded Draw, so the order and number of draws are
 * part of the result: adding one changes what every later draw gives for the same seed.
 */
#include "Support/NoSpeechSounds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace quillmere::testing {

namespace {

constexpr double pi = std::numbers::pi;

// Maps the engine's output to numbers by hand because the standard fixes the sequence of
// std::mt19937_64 but not that of its distributions, which differ between standard libraries.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : engine_(seed) {}
    // Shifting by 11 leaves 53 bits, as many as a double holds exactly, and the factor 2^-53
    // brings them into 0 up to but not including 1.
    double uniform(double low, double high) {
        return low + (high - low) * static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    }
    // Gives 0 to n - 1 for a positive n; the std::min covers a product that rounds up to n.
    int below(int n) { return std::min(n - 1, static_cast<int>(uniform(0, n))); }

private:
    std::mt19937_64 engine_;
};

// Note 69 is 440 Hz and 12 notes make an octave, so note 57 gives 220 Hz.
double midiHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

/// Adds a plucked or struck note: harmonics that fade, the higher ones faster.
void addNote(std::vector<double>& out, double start, double length, double hz, double level,
             int harmonics) {
    // A note that runs past the end of the buffer is cut there, so callers needn't fit the last
    // one.
    const auto from = static_cast<std::size_t>(start * soundRate);
    const auto count = static_cast<std::size_t>(length * soundRate);
    for (std::size_t i = 0; i < count && from + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / soundRate;
        // A 5 ms rise and a 50 ms fall at the end avoid clicks at the note's edges.
        const double attack = std::min(1.0, t / 0.005);
        const double release = std::min(1.0, (length - t) / 0.05);
        double v = 0;
        // Stops below half the sample rate, since a higher harmonic would fold back as a false
        // tone. The fade rate grows with k: 2.3 per second for the first harmonic, 7.9 for the
        // eighth.
        for (int k = 1; k <= harmonics && k * hz < soundRate / 2; ++k)
            v += std::exp(-t * (1.5 + 0.8 * k)) * std::sin(2 * pi * hz * k * t) / k;
        out[from + i] += level * attack * std::max(release, 0.0) * v;
    }
}

void addChords(std::vector<double>& out, double seconds, Draw& draw) {
    // Chords of a key, each held 0.5–2 s, three or four notes in the middle of the keyboard.
    const int key = 48 + draw.below(12);
    const int steps[] = {0, 2, 4, 5, 7, 9, 11};
    for (double t = 0; t < seconds;) {
        const double length = draw.uniform(0.5, 2.0);
        const int degree = draw.below(7);
        const int notes = 3 + draw.below(2);
        for (int n = 0; n < notes; ++n) {
            // Takes every other scale step, which stacks thirds, and moves up an octave past the
            // seventh. Degree 5 with three notes gives d = 5, 7, 9, so 9, 12 and 16 semitones
            // above the key.
            const int d = degree + 2 * n;
            const int note = key + steps[d % 7] + 12 * (d / 7);
            addNote(out, t, length, midiHz(note), 0.12, 8);
        }
        t += length;
    }
}

void addMelody(std::vector<double>& out, double seconds, Draw& draw) {
    const int key = 60 + draw.below(12);
    // Eight entries, with the octave as the last, to match the range 0 to 7 that degree is kept
    // in.
    const int steps[] = {0, 2, 4, 5, 7, 9, 11, 12};
    int degree = draw.below(8);
    const double beat = draw.uniform(0.2, 0.45);
    for (double t = 0; t < seconds; t += beat) {
        // Moves by -2 to +2 scale steps, so the tune wanders without large leaps; the clamp keeps
        // the index inside steps.
        degree = std::clamp(degree + draw.below(5) - 2, 0, 7);
        // About 15 % of the beats get no new note. A note lasts one or two beats, so it may
        // overlap the next.
        if (draw.uniform(0, 1) < 0.85)
            addNote(out, t, beat * (1 + draw.below(2)), midiHz(key + steps[degree]), 0.2, 6);
        if (std::fmod(t, 4 * beat) < beat / 2)
            addNote(out, t, 4 * beat, midiHz(key - 24 + steps[draw.below(5)]), 0.25, 4);
    }
}

void addDrums(std::vector<double>& out, double seconds, Draw& draw) {
    const double beat = draw.uniform(0.4, 0.7);
    // The noise has its own generator, seeded by a draw, so it still follows the sound's seed.
    std::mt19937_64 noise(static_cast<std::uint64_t>(draw.uniform(0, 1e9)));
    // The factor is 2^-52 here, twice that in Draw, so the value spans 0 to 2 and the subtraction
    // centres it on zero.
    auto white = [&] { return static_cast<double>(noise() >> 11) * 0x1.0p-52 - 1; };
    auto hit = [&](double start, double length, double level, double tone, double decay,
                   double noisiness) {
        const auto from = static_cast<std::size_t>(start * soundRate);
        const auto count = static_cast<std::size_t>(length * soundRate);
        // Summed sample by sample because the pitch changes during the hit: a tone of 55 starts at
        // three times that, 165 Hz, and falls towards 55. Computing the sine from t alone would
        // bend the pitch wrongly.
        double phase = 0;
        for (std::size_t i = 0; i < count && from + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / soundRate;
            // The kick's pitch falls as it sounds.
            phase += 2 * pi * tone * (1 + 2 * std::exp(-t * 30)) / soundRate;
            const double body = (1 - noisiness) * std::sin(phase) + noisiness * white();
            out[from + i] += level * std::exp(-t * decay) * body;
        }
    };
    int bar = 0;
    for (double t = 0; t < seconds; t += 4 * beat, ++bar) {
        // True for bars 3, 7, 11 and so on, counted from 0; extra hits then fill the last two
        // beats.
        const bool fill = bar % 4 == 3;
        for (int b = 0; b < 4; ++b) {
            const double at = t + b * beat;
            if (b % 2 == 0)
                hit(at, 0.3, 0.8, 55, 12, 0.05);
            else
                hit(at, 0.2, 0.5, 190, 25, 0.7);
            // Two short hits per beat, half a beat apart. Noisiness 1 gives the sine no weight, so
            // the tone of 0 has no effect.
            for (int h = 0; h < 2; ++h)
                hit(at + h * beat / 2, 0.05, 0.15, 0, 80, 1.0);
            if (fill && b >= 2)
                for (int f = 1; f < 4; ++f)
                    hit(at + f * beat / 4, 0.12, 0.4, 120 + 40 * f, 30, 0.5);
        }
    }
}

// Measures the level and scales to the wanted RMS. An empty or all-zero input gets scale 0, which
// avoids dividing by zero. Peaks beyond full scale are clipped, which can leave the result
// slightly below the target.
Sound scaled(const std::vector<double>& v, double rms) {
    double p = 0;
    for (double x : v)
        p += x * x;
    const double scale = p > 0 ? rms / std::sqrt(p / static_cast<double>(v.size())) : 0;
    Sound out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<float>(std::clamp(v[i] * scale, -1.0, 1.0));
    return out;
}

// Unlike scaled(), this multiplies by rms without measuring, so the final level also depends on
// the level noise() delivers.
Sound steady(Noise kind, std::size_t count, std::uint64_t seed, double rms) {
    auto s = noise(kind, count, seed);
    for (auto& v : s)
        v = static_cast<float>(v * rms);
    return s;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a case; "?" is left for
// values outside the enumeration.
const char* name(NoSpeech kind) {
    switch (kind) {
    case NoSpeech::chords:
        return "chords";
    case NoSpeech::melody:
        return "melody";
    case NoSpeech::drums:
        return "drums";
    case NoSpeech::band:
        return "chords, melody, drums";
    case NoSpeech::pink:
        return "pink noise";
    case NoSpeech::brown:
        return "brown noise";
    case NoSpeech::white:
        return "white noise";
    case NoSpeech::hum:
        return "mains hum";
    case NoSpeech::fan:
        return "fan";
    case NoSpeech::hiss:
        return "hiss";
    case NoSpeech::silence:
        return "silence";
    }
    return "?";
}

// Written out by hand: a new kind has to be added here as well to reach code that loops over this
// list.
const std::vector<NoSpeech>& allNoSpeech() {
    static const std::vector<NoSpeech> all{NoSpeech::chords, NoSpeech::melody, NoSpeech::drums,
                                           NoSpeech::band,   NoSpeech::pink,   NoSpeech::brown,
                                           NoSpeech::white,  NoSpeech::hum,    NoSpeech::fan,
                                           NoSpeech::hiss,   NoSpeech::silence};
    return all;
}

Sound noSpeech(NoSpeech kind, double seconds, std::uint64_t seed) {
    const auto count = static_cast<std::size_t>(seconds * soundRate);
    Draw draw(seed);
    std::vector<double> music(count, 0.0);
    switch (kind) {
    case NoSpeech::chords:
        addChords(music, seconds, draw);
        return scaled(music, 0.1);
    case NoSpeech::melody:
        addMelody(music, seconds, draw);
        return scaled(music, 0.1);
    case NoSpeech::drums:
        addDrums(music, seconds, draw);
        return scaled(music, 0.1);
    // The three parts share one Draw in this order. The chords therefore match those of the chords
    // kind for the same seed, before scaling, while melody and drums start from later draws and
    // differ from their single kinds.
    case NoSpeech::band:
        addChords(music, seconds, draw);
        addMelody(music, seconds, draw);
        addDrums(music, seconds, draw);
        return scaled(music, 0.1);
    case NoSpeech::pink:
        return steady(Noise::pink, count, seed, 0.05);
    case NoSpeech::brown:
        return steady(Noise::brown, count, seed, 0.05);
    case NoSpeech::white:
        return steady(Noise::white, count, seed, 0.03);
    case NoSpeech::hum:
        // The seed decides between the two hums as well as feeding the noise itself.
        return steady(draw.uniform(0, 1) < 0.5 ? Noise::hum50 : Noise::hum60, count, seed, 0.05);
    case NoSpeech::fan:
        return steady(Noise::fan, count, seed, 0.05);
    case NoSpeech::hiss:
        return steady(Noise::white, count, seed, 0.003);
    case NoSpeech::silence:
        // Very faint white noise, with a factor of about 0.00003, rather than a run of exact
        // zeros.
        return steady(Noise::white, count, seed, 1.0 / 32768);
    }
    return Sound(count, 0.0f);
}

}  // namespace quillmere::testing
