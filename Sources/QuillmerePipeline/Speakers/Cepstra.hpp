#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <fftw3.h>

#include "QuillmerePipeline/Speakers/CepstralBand.hpp"
#include "QuillmerePipeline/Speakers/Framing.hpp"

namespace quillmere::diarization {

/// Mel-frequency cepstral coefficients of 16 kHz sound, frame by frame.
class Cepstra {
public:
    static constexpr int fftSize = 512;
    /// The edges of the bands of `CepstralBand`.
    static constexpr double wideHz = 7600, narrowHz = 3800;
    static constexpr double lowestHz = 60, lineLowHz = 300;
    /// Where the part of the band that tells whether a recording's voices reach below 300 Hz
    /// ends: a high-pass at 300 Hz leaves what lies below 200 Hz at least 14 dB down, and the
    /// fundamental of most men's voices lies there.
    static constexpr double lowBandHz = 200;
    static constexpr int bands = 26;
    static constexpr int cepstra = static_cast<int>(dimension) + 1;
    /// Periods looked for: 60 to 500 Hz, in a transform long enough that none wraps round.
    static constexpr int pitchFftSize = 1024;
    static constexpr int minimumLag = SpeechAudio::sampleRate / 500;
    static constexpr int maximumLag = SpeechAudio::sampleRate / 60;

    /// Cepstra of `band`. Throws EngineError (engine) when the transforms cannot be set up.
    explicit Cepstra(CepstralBand band = CepstralBand::wide);

    /// The power of a frame from 60 to 200 Hz, from 300 Hz to 3.8 kHz, and from 4 to 7.6 kHz.
    struct BandPower {
        double low = 0, voice = 0, high = 0;
    };
    /// The power of the frame of `frameSamples` samples at `samples` (through the frame's window)
    /// in the parts of the spectrum that decide the band.
    BandPower bandPower(const float* samples);

    /// The logarithm of the frame's fundamental frequency in hertz, from the last frame given to
    /// `frame`; not a number when the frame has no clear period (a consonant, a pause).
    float pitch();

    /// The logarithm of the power from 300 Hz to 3 kHz of the last frame given to `frame`: where
    /// a voice's syllables come and go whatever hums or rumbles beneath them.
    float speechBand() const;

    /// Coefficients 1 … 19 of the frame at `samples` (of which `available` exist; the rest counts
    /// as silence) into `out`; returns the logarithm of the frame's power.
    float frame(const float* samples, std::size_t available, float* out);

private:
    struct RealFree {
        void operator()(float* p) const noexcept { fftwf_free(p); }
    };
    struct ComplexFree {
        void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
    };
    struct PlanFree {
        void operator()(fftwf_plan_s* plan) const noexcept;
    };

    std::unique_ptr<float, RealFree> in_;
    std::unique_ptr<fftwf_complex, ComplexFree> out_;
    std::unique_ptr<fftwf_plan_s, PlanFree> plan_;
    std::vector<float> window_;
    std::vector<std::vector<float>> filters_;
    std::vector<std::vector<float>> dct_;
    std::vector<float> power_;
    std::vector<float> logs_;
    std::unique_ptr<float, RealFree> pitchIn_;
    std::unique_ptr<fftwf_complex, ComplexFree> pitchOut_;
    std::unique_ptr<fftwf_plan_s, PlanFree> pitchForward_;
    std::unique_ptr<fftwf_plan_s, PlanFree> pitchBackward_;
    std::vector<float> windowCorrelation_;
};

}  // namespace quillmere::diarization
