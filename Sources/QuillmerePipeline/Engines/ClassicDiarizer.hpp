#pragma once

#include <functional>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Engines/DiarizationEngine.hpp"

namespace quillmere {

/// A diarizer that needs no model files. The sound is read in blocks; the voice-activity
/// detector finds the stretches of speech, and their mel-cepstral coefficients and pitch are
/// held only until each stretch has become pieces (the first two minutes of speech a little
/// longer, until the level of loud speech is known). Stretches are cut into pieces of about
/// `pieceSeconds`, and each piece is judged for the clustering by a window of `windowSeconds`
/// around it, long enough to hold several words. Of a piece only a summary of its frames is
/// kept (under 1 kB; some 2 MB an hour of speech), and the windows of an even selection, so
/// that a day's recording is diarized in a few tens of MB. Each coefficient is normalised over
/// the recording's speech. Clustering runs over clusters:
/// every cluster is one Gaussian of all the frames of its pieces pooled, and the two closest are
/// merged while their distance (a likelihood gain per frame, which does not grow with the amount
/// of speech) is below a threshold that widens for clusters of only a few seconds, whose words
/// weigh as much as their voice. Voices with less than `shortestSpeakerSeconds` of speech join the
/// nearest, and re-segmentation finally gives every piece, by its own frames, to the voice whose
/// Gaussian explains it best, so that short turns are not lost to a neighbour's window. Speakers
/// are "S1", "S2", … in order of first appearance; each one's voice print is the level and spread
/// of its coefficients and pitch, the recording's normalisation undone, measured against voices
/// in general, so that prints of different recordings compare.
class ClassicDiarizer : public DiarizationEngine {
public:
    struct Options {
        /// Length of the pieces that are given to speakers.
        double pieceSeconds = 1.5;
        /// Length of the window around each piece by which the clustering judges it.
        double windowSeconds = 3.0;
        /// Clusters closer than `mergeThreshold` + `shortSpeechAllowance` × (`referenceSeconds`
        /// ÷ the smaller one's speech in seconds, as `novelDistance` counts it) are one voice.
        /// Measured on the whisper.cpp sample repeated six times (plain, at 8 kHz, under pink
        /// noise, with swinging level), that voice taking turns with the alsa-utils voice, three
        /// generated voices over 90 s and a generated voice alone: all right for thresholds
        /// from 1.4 to 1.6 with allowances from 0.35 to 0.45 (and sixteen generated voices alone,
        /// one speaker each, at these).
        double mergeThreshold = 1.5;
        double shortSpeechAllowance = 0.4;
        double referenceSeconds = 10;
        /// Two clusters this close or closer hold the same sound (a sentence played again): their
        /// merge adds nothing to what is known of the voice, and counts as the larger alone; a
        /// merge of clusters farther apart counts the smaller in full. Copies of one sound lie
        /// within 0.02 of each other, different words of one voice from 0.1 on; the recordings
        /// named above and that sentence looped 30 times are all right from 0.05 to 0.5.
        double novelDistance = 0.2;
        /// Weight of the pitch in the distance between clusters.
        double pitchWeight = 1.0;
        /// A voice with less speech than this joins the one it is most like.
        double shortestSpeakerSeconds = 1.0;
        /// Frames this far below the recording's loud speech are left out.
        double quietDecibels = 30;
    };

    ClassicDiarizer() = default;
    explicit ClassicDiarizer(Options options) : options_(options) {}

    /// Checks that the transform and the detector can be set up.
    void prepare(const std::filesystem::path& modelsFolder) override;
    Result process(const std::filesystem::path& audio, const Progress& progress) override;
    /// The same over 16 kHz mono sound.
    Result process(const std::vector<float>& samples, const Progress& progress) const;

    /// Number of coefficients per frame (the first, loudness, left out).
    static constexpr int coefficients = 19;
    /// Number of elements of a voice print.
    static constexpr std::size_t printLength = 2 * coefficients + 2;

private:
    Result diarize(const std::function<std::vector<float>()>& read, const Progress& progress) const;

    Options options_;
};

}  // namespace quillmere
