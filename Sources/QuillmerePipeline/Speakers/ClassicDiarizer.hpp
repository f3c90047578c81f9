#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Speakers/CepstralBand.hpp"
#include "QuillmerePipeline/Speakers/DiarizationEngine.hpp"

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
/// Gaussian explains it best, so that short turns are not lost to a neighbour's window, and a voice
/// whose long turns print as two people (the voice printer's prints) becomes two. Speakers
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
        /// Two clusters are one voice only when both the Gaussians of their frames and their
        /// models adapted from the background model say so. The Gaussians: clusters closer than
        /// `mergeThreshold` + `shortSpeechAllowance` × (`referenceSeconds` ÷ the smaller one's
        /// speech in seconds, as `novelDistance` counts it) may be one voice; this tells apart
        /// voices whose coefficients move together differently (another microphone, a generated
        /// voice) where the adapted models alone would join them. The whisper.cpp sample
        /// repeated (plain, at 8 kHz, under pink noise, with swinging level, looped), that voice
        /// taking turns with the alsa-utils voice and three generated voices are all right with
        /// it from 1.5 to 2.5; on the dev half of the shared voices it costs splits under noise
        /// (count exact clean / under pink noise at 20 dB: 85 / 65 % at 1.5, 82.5 / 72.5 % at 2,
        /// 80 / 75 % at 2.5), and the middle is taken.
        double mergeThreshold = 2.0;
        double shortSpeechAllowance = 0.4;
        double referenceSeconds = 10;
        /// Two clusters this close or closer hold the same sound (a sentence played again): their
        /// merge adds nothing to what is known of the voice, and counts as the larger alone; a
        /// merge of clusters farther apart counts the smaller in full. Copies of one sound lie
        /// within 0.02 of each other, different words of one voice from 0.1 on.
        double novelDistance = 0.2;
        /// Weight of the pitch in the distance between clusters.
        double pitchWeight = 1.0;
        /// A voice with less speech than this joins the one it is most like; where the clustering
        /// saw only one piece in k (`clusteredWindows`), k times this of the speech it saw. In an
        /// hour, a single odd window of one voice (its level late in a slow ramp) otherwise stayed
        /// a voice of its own and took three minutes of that voice in the re-segmentation: on the
        /// held-out half of the shared voices, twelve long meetings went from 5 to 6 found
        /// exactly, none with a speaker too many, and every other class stayed as it was.
        double shortestSpeakerSeconds = 1.0;
        /// How readily the voice-activity detector takes sound for speech (0 most, 3 least).
        int speechAggressiveness = 2;
        /// Unvoiced stretches shorter than this inside speech are kept with it.
        double bridgeSeconds = 0.25;
        /// The detector starts speech late, ends it early and splits it at short pauses a
        /// listener hears as part of the talk. Each segment reaches over the frames beside it
        /// that still sound (`soundDecibels` above the recording's pauses, its fifth quietest
        /// frames, and not below its quietest speech) for up to `extendSeconds`, short of its
        /// neighbours; two segments of one speaker less than `joinSeconds` apart then become
        /// one (0.3 s: shorter pauses are part of a turn, as transcribers mark them). On the
        /// dev half of the shared voices (DER clean / under pink noise at 20 dB) this took the
        /// missed speech from 5.3 / 12.0 % to 2.5 / 8.1 % and false alarm from 2.2 / 2.2 % to
        /// 2.8 / 2.8 %; with 6 dB instead of 2, 3.3 / 9.7 % stay missed, and joining over 0.5 s
        /// gains under noise what it loses clean (DER 7.4 / 12.2 % against 6.2 / 12.9 %).
        double extendSeconds = 0.5;
        double joinSeconds = 0.3;
        double soundDecibels = 2;
        /// Under noise the detector also loses the weaker half of many words inside a turn.
        /// Two segments of one speaker up to `fillSeconds` apart become one when the gap holds
        /// no pause: its level, a tenth of a second at a time, never stays at the recording's
        /// pauses (as `soundDecibels` counts them) for `joinSeconds`. On the dev half of the
        /// shared voices under pink noise at 20 dB, speech missed went from 7.8 to 4.6 % (DER
        /// 12.6 to 10.1 %), and clean from 2.3 to 1.9 % with no more false alarm (DER 6.0 to
        /// 5.6 %); the figures are the same from 1 to 3 s.
        double fillSeconds = 2;
        /// Noise brings all voices nearer each other, and what the cross-likelihood ratio of two
        /// different voices reads rises with it. The recording's own signal-to-noise ratio (its
        /// loud speech against its pauses, in dB) moves the ratio two clusters need to be one
        /// voice from `sameVoiceRatio` at `cleanDecibels` and above to `noisyVoiceRatio` at
        /// `noisyDecibels` and below, evenly between. Clean recordings of the shared voices
        /// read 15 to 60 dB (median 33), under pink noise at 20 dB 23 to 26: the move starts
        /// below most clean recordings and is whole below all the noisy ones. On the dev half,
        /// count exact under that noise went from 75 to 85 % (through AAC as well: 72.5 to
        /// 82.5 %) with clean unchanged at 87.5 %; -0.5 gave less under noise, and -0.4 for
        /// every recording split a clean one-speaker conversation. From 35 to 20 dB gave the
        /// same on the dev half and split a one-speaker conversation of the held-out half
        /// after AAC that 30 to 22 dB does not. Through conditions drawn at random (fans, hum,
        /// babble and noises of several colours 0 to 30 dB below the speech), -0.2 took count
        /// exact under noise from 70.8 to 72.9 % on the held-out half (48 conversations; DER
        /// 28.3 to 27.2 %) and from 66.7 to 72.9 % on the dev half (DER 24.9 to 23.0 %), and
        /// with 4-8 people from 37.5 to 39.6 and from 33.3 to 37.5 %; 0 gave the same on the
        /// held-out half with more conversations found with a speaker too many.
        double noisyVoiceRatio = -0.2;
        double cleanDecibels = 30;
        double noisyDecibels = 22;
        /// The noise of that ratio is what the recording's pauses hold where it is steady: at
        /// most this far (dB) above the quietest frames of its sound (`NoiseFloor`). A room's
        /// echo fills the pauses as noise does, and read as noise it kept apart clusters of
        /// one voice. Through drawn conditions (48 conversations a class), rooms were counted
        /// right from 85.4 to 91.7 % on the dev half and from 77.1 to 87.5 % on the speakers
        /// the voice printer never heard; on the held-out half the count stayed at 72.9 % (DER
        /// 19.2 to 17.4 %), and two 8 kHz codec conversations lost a voice, whose codec noise
        /// in the pauses comes and goes as an echo's does. 10 dB gave the same on the dev half.
        double steadyPauseDecibels = 15;
        /// Frames this far below the recording's loud speech are left out. People in one room
        /// speak up to 20 dB louder or softer than the others: at 30 dB the softest speaker of a
        /// meeting lost most of their frames, and with them their voice. On the held-out half
        /// of the shared voices, through drawn conditions, 45 dB took count exact with 4–8
        /// people from 17 to 33 % (DER 25.8 to 23.9 %) and the DER of every other class down
        /// or level (clean 7.4 to 6.5 %), at one clean conversation found with a speaker more.
        double quietDecibels = 45;
        /// The band the cepstra are read from; when not given, judged from the recording's first
        /// 20 s by the bands its voices carry (their loudest frames against its quietest): from
        /// 300 Hz when they carry nothing below 200 Hz (a headset, a laptop's microphone, a
        /// telephone line), else the wide band when they carry sound above 4 kHz that noise does
        /// not fill as loudly, else the telephone's band. Where a channel cut a band or noise
        /// fills it, every voice sounds alike there, and the clustering would join them all.
        std::optional<CepstralBand> band;
        /// The adapted models: two clusters may be one voice while each one's model explains the
        /// other's frames better than voices in general by more than this (the cross-likelihood
        /// ratio, in nats per frame, which does not grow with the amount of speech). Set on the
        /// dev half of the shared voices (count exact 82 % from -0.5 to -0.8, DER 8-9 %).
        double sameVoiceRatio = -0.8;
        /// Where both clusters have heard a voice at length, they need a ratio higher by up to
        /// this: by nothing while the smaller holds up to the first of `heardVoiceSeconds` of
        /// speech, by all of it from the second on, evenly between. Clusters of two voices that
        /// each hold a minute read as high as a few seconds of one voice do, and with four to
        /// eight people they were joined. Through drawn conditions (48 conversations a class),
        /// count exact with 4-8 people went from 35.4 to 50.0 % on the dev half, 39.6 to 56.2 %
        /// on the held-out half and 39.6 to 52.1 % on the speakers the voice printer never
        /// heard, under noise from 72.9 to 79.2, 72.9 to 77.1 and 77.1 to 77.1 % (with
        /// `steadyPauseDecibels`); no other class lost more than one conversation in any of the
        /// three. 1.0 split more rooms and lines.
        double heardVoiceRatio = 0.5;
        std::pair<double, double> heardVoiceSeconds{10, 60};
        /// After the re-segmentation every voice is checked by the voice printer's prints of
        /// its turns: pieces of the voice in a row, less than `printedTurnGapSeconds` apart,
        /// that hold `printedTurnSeconds` or more. Its turns stay one voice only as far as
        /// their prints, grouped by their mean cosine, reach `differentPrintCosine`
        /// (`regroupByPrints`); the pieces then go again to the voice that explains them best.
        /// Through drawn conversations in which nobody says anything twice, on the speakers the
        /// printer never heard, turns of 6 to 8 s of one speaker printed at 0.45 and above in
        /// 95 % of pairs, two speakers' at 0.26 (median) and 0.49 or below in 90 %. Through
        /// drawn conditions (48 conversations a class), count exact with 4-8 people went from
        /// 50.0 to 58.3 % on the dev half, 56.2 to 66.7 % on the held-out half and 52.1 to
        /// 56.2 % on the speakers the printer never heard; long meetings on the held-out half
        /// from 6 to 9 of 12. No class lost more than one conversation in any of the three.
        /// Turns of 4 s split more rooms on the dev half (79.2 against 85.4 % counted right).
        /// Turns cut at every pause of 0.3 s changed next to nothing (10 s), and a turn joined
        /// over the pauses between speakers holds both sides of a change.
        double printedTurnSeconds = 6;
        double printedTurnGapSeconds = 1;
        double differentPrintCosine = 0.4;
        /// Two groups of a voice's turns, two turns or more each, also stay two voices while
        /// their prints agree with each other less than this share of how well each agrees
        /// with itself (the geometric mean of their own mean cosines). Noise, a codec or a
        /// speaker heard again brings all of a recording's prints nearer to one another, and
        /// the fixed cosine then keeps people together whose own turns agree far better. On
        /// drawn conditions (48 conversations a class) 4-8 people were counted right from
        /// 58.3 to 72.9 % on the dev half and 56.2 to 60.4 % on the speakers the printer never
        /// heard (66.7 % on the held-out half, DER 15.3 to 15.0 %); codecs on the held-out half
        /// from 72.9 to 81.2 %, long meetings on the unseen speakers from 7 to 9 of 12 (on the
        /// held-out half from 9 to 8). 0.65 and 0.7 split more rooms on the dev half (83.3 and
        /// 81.2 against 85.4 %).
        double differentPrintShare = 0.6;
        /// Of each voice, at most this many turns are printed, spread evenly over the
        /// recording: the printer holds some 90 kB for each while it reads the recording. On
        /// the held-out half, long meetings were counted right in 9 of 12 (7 with the 48
        /// longest turns, 8 with every turn).
        std::size_t printedTurnsPerVoice = 48;
        /// How many frames of a component a cluster needs before its own mean counts as much as
        /// the background model's (the relevance factor of the adaptation).
        double relevance = 16;
        /// At most this many windows are clustered; the rest of the pieces are placed by the
        /// re-segmentation, which keeps hours of speech within seconds and bounded memory. With
        /// 600, the evaluation's hour of eight voices gave some voices too few windows after the
        /// AAC round trip (6 speakers found, DER 32 %); with 1000, 7 (DER 21 %), the same as 1500.
        std::size_t clusteredWindows = 1000;
        /// The frames of this much speech at the start are held until the level of the
        /// recording's loud speech and its normalisation are known from them.
        double settlingSeconds = 120;
    };

    /// What one run held and clustered: the figures that must stay bounded however long the
    /// recording is.
    struct Statistics {
        CepstralBand band = CepstralBand::narrow;  // the cepstra were read from
        std::size_t pieces = 0;            // pieces made of the recording's speech
        std::size_t clusteredWindows = 0;  // windows the clustering was given
        std::size_t mostHeldWindows = 0;   // windows held at once while reading
        std::size_t mostHeldFrames = 0;    // frames of speech held at once while reading
    };

    ClassicDiarizer() = default;
    explicit ClassicDiarizer(Options options) : options_(options) {}

    /// Checks that the transform and the detector can be set up.
    void prepare(const std::filesystem::path& modelsFolder) override;
    Result process(const std::filesystem::path& audio, const Progress& progress) override;
    /// The same over 16 kHz mono sound; `statistics`, when given, receives what the run held.
    Result process(const std::vector<float>& samples, const Progress& progress,
                   Statistics* statistics = nullptr) const;

    /// The normalised coefficients (`coefficients` per frame, frame after frame) of the frames of
    /// 16 kHz sound that the diarizer judges voices by: what its background models are trained
    /// on, each of its band.
    static std::vector<float> speechFrames(const std::vector<float>& samples, CepstralBand band);

    /// Number of coefficients per frame (the first, loudness, left out).
    static constexpr int coefficients = 19;
    /// Number of elements of a voice print.
    static constexpr std::size_t printLength = 2 * coefficients + 2;

private:
    /// The voice prints of the recording's stretches given by name.
    using Printer = std::function<std::map<std::string, std::vector<float>>(
        const std::map<std::string, std::vector<TimeRange>>&)>;
    Result diarize(const std::function<std::vector<float>()>& read, const Printer& printer,
                   const Progress& progress, Statistics* statistics) const;

    Options options_;
};

}  // namespace quillmere
