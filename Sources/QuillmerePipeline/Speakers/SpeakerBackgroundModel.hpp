#pragma once

#include <cstddef>
#include <vector>

namespace quillmere {

/// Voices in general: a mixture of diagonal Gaussians over the diarizer's normalised cepstra,
/// trained by EM on many speakers (trained on LibriSpeech samples, CC BY 4.0; made by the
/// QuillmereBackgroundModelTrainer program, which writes Speakers/Models/background-wide.txt). A
/// cluster of speech is described by how it moves these components' means, so that a voice is
/// judged against what voices usually sound like rather than against the words it said.
struct SpeakerBackgroundModel {
    std::size_t components = 0;
    std::size_t dimension = 0;
    std::vector<float> weights;    // per component
    std::vector<float> means;      // component after component, `dimension` each
    std::vector<float> variances;  // the same

    /// The model built into the program.
    static const SpeakerBackgroundModel& builtIn();
    /// The same of the telephone's band, for recordings that hold nothing above it
    /// (Speakers/Models/background-narrow.txt, made by the same program).
    static const SpeakerBackgroundModel& narrowband();
    /// The same of the telephone's band without its part below 300 Hz, for recordings whose
    /// voices carry nothing there (Speakers/Models/background-line.txt, made by the same
    /// program).
    static const SpeakerBackgroundModel& lineband();
};

}  // namespace quillmere
