#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"
#include "QuillmerePipeline/Speakers/BackgroundStats.hpp"
#include "QuillmerePipeline/Speakers/Cepstra.hpp"
#include "QuillmerePipeline/Speakers/ClusterPrint.hpp"
#include "QuillmerePipeline/Speakers/Framing.hpp"
#include "QuillmerePipeline/Speakers/Levels.hpp"
#include "QuillmerePipeline/Speakers/Moments.hpp"
#include "QuillmerePipeline/Speakers/NoiseFloor.hpp"
#include "QuillmerePipeline/Speakers/PieceMaker.hpp"
#include "QuillmerePipeline/Speakers/PrintCheck.hpp"
#include "QuillmerePipeline/Speakers/Resegmentation.hpp"
#include "QuillmerePipeline/Speakers/SegmentReach.hpp"
#include "QuillmerePipeline/Speakers/Speech.hpp"
#include "QuillmerePipeline/Speakers/SpeechReader.hpp"
#include "QuillmerePipeline/Speakers/SteadySound.hpp"
#include "QuillmerePipeline/Speakers/VoiceClustering.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"

namespace quillmere {

using namespace diarization;

static_assert(ClassicDiarizer::coefficients == static_cast<int>(dimension));
static_assert(ClassicDiarizer::printLength == diarization::printLength);

namespace {

/// The sound is read and judged this much at a time (a whole number of 10 ms frames), so that
/// only the coefficients of its speech are kept, never the recording itself.
constexpr std::int64_t blockSamples = 10 * SpeechAudio::sampleRate;
/// Progress units: reading the sound takes most of the time, the clustering the rest.
constexpr int readingUnits = 90;
constexpr int totalUnits = 100;

}  // namespace

void ClassicDiarizer::prepare(const std::filesystem::path&) {
    Cepstra check;
    VoiceActivityDetector().frames(std::vector<float>(VoiceActivityDetector::frameSamples, 0.0f));
}

std::vector<float> ClassicDiarizer::speechFrames(const std::vector<float>& samples,
                                                 CepstralBand band) {
    VoiceActivityDetector::Options vad;
    vad.bridgeSeconds = 0.25;
    SpeechReader reader(vad);
    reader.forceBand(band);
    for (std::size_t at = 0; at < samples.size(); at += blockSamples) {
        const auto end = std::min(samples.size(), at + static_cast<std::size_t>(blockSamples));
        reader.add(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    reader.finish();
    const Speech speech = reader.takeClosed();
    if (speech.frames() == 0)
        return {};
    // The frames the diarizer keeps: those within its quiet drop of the loud speech.
    auto sorted = speech.loudness;
    const auto loud = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 9 / 10);
    std::nth_element(sorted.begin(), loud, sorted.end());
    const float quietest =
        *loud - static_cast<float>(Options{}.quietDecibels * std::log(10.0) / 10);
    std::vector<double> sum(dimension, 0.0), squares(dimension, 0.0);
    std::vector<float> frames;
    for (std::size_t f = 0; f < speech.frames(); ++f)
        if (speech.loudness[f] >= quietest) {
            const float* x = speech.row(f);
            frames.insert(frames.end(), x, x + dimension);
            for (std::size_t k = 0; k < dimension; ++k) {
                sum[k] += x[k];
                squares[k] += static_cast<double>(x[k]) * x[k];
            }
        }
    const double n = static_cast<double>(frames.size() / dimension);
    for (std::size_t k = 0; k < dimension; ++k) {
        const double m = sum[k] / n;
        const double unit = 1 / std::sqrt(std::max(squares[k] / n - m * m, 1e-12));
        for (std::size_t f = k; f < frames.size(); f += dimension)
            frames[f] = static_cast<float>((frames[f] - m) * unit);
    }
    return frames;
}

DiarizationEngine::Result ClassicDiarizer::process(const std::filesystem::path& audio,
                                                   const Progress& progress) {
    SpeechAudio sound(audio);
    const double duration = sound.duration();
    double read = 0;
    return diarize(
        [&] {
            auto block = sound.read(blockSamples);
            read += static_cast<double>(block.size()) / SpeechAudio::sampleRate;
            if (progress && duration > 0)
                progress(std::min(readingUnits, static_cast<int>(readingUnits * read / duration)),
                         totalUnits);
            return block;
        },
        [&](const auto& turns) { return VoicePrinter().prints(audio, turns); }, progress, nullptr);
}

DiarizationEngine::Result ClassicDiarizer::process(const std::vector<float>& samples,
                                                   const Progress& progress,
                                                   Statistics* statistics) const {
    std::size_t at = 0;
    return diarize(
        [&] {
            const auto n = std::min(samples.size() - at, static_cast<std::size_t>(blockSamples));
            std::vector<float> block(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                     samples.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            if (progress && !samples.empty())
                progress(static_cast<int>(readingUnits * static_cast<double>(at) /
                                          static_cast<double>(samples.size())),
                         totalUnits);
            return block;
        },
        [&](const auto& turns) { return VoicePrinter().prints(samples, turns); }, progress,
        statistics);
}

DiarizationEngine::Result ClassicDiarizer::diarize(const std::function<std::vector<float>()>& read,
                                                   const Printer& printer, const Progress& progress,
                                                   Statistics* statistics) const {
    VoiceActivityDetector::Options vad;
    vad.bridgeSeconds = options_.bridgeSeconds;
    vad.aggressiveness = options_.speechAggressiveness;
    SpeechReader reader(vad);
    if (options_.band)
        reader.forceBand(*options_.band);
    PieceMaker maker(options_);
    Statistics figures;
    const auto settlingFrames =
        static_cast<std::size_t>(std::max(options_.settlingSeconds, 1.0) * framesPerSecond);
    while (true) {
        const auto block = read();
        if (block.empty())
            break;
        reader.add(block);
        figures.mostHeldFrames = std::max(figures.mostHeldFrames, reader.heldFrames());
        if (maker.started() || reader.closedFrames() >= settlingFrames)
            maker.add(reader.takeClosed());
    }
    reader.finish();
    figures.mostHeldFrames = std::max(figures.mostHeldFrames, reader.heldFrames());
    maker.add(reader.takeClosed());
    figures.band = reader.band().value_or(CepstralBand::narrow);
    figures.pieces = maker.pieces.size();
    figures.mostHeldWindows = maker.mostHeld;
    if (statistics)
        *statistics = figures;
    if (progress)
        progress(readingUnits, totalUnits);

    Result result;
    result.speakerEmbeddings.emplace();
    auto& pieces = maker.pieces;
    if (maker.keptFrames == 0 || pieces.empty()) {
        if (progress)
            progress(totalUnits, totalUnits);
        return result;
    }

    // Each coefficient in units of its spread over the recording's speech, around its mean: what
    // the microphone and the room add to every frame alike falls away.
    std::vector<double> mean(dimension, 0.0), spread(dimension, 0.0);
    for (std::size_t k = 0; k < dimension; ++k) {
        mean[k] = maker.sum[k] / maker.keptFrames;
        spread[k] =
            std::sqrt(std::max(maker.squares[k] / maker.keptFrames - mean[k] * mean[k], 1e-12));
    }
    for (auto& piece : pieces)
        piece.own.normalise(mean, spread);
    auto& windows = maker.selection.empty() ? maker.fallback : maker.selection;

    // The pieces chosen (an even selection when there are many) are clustered by their windows;
    // the rest are placed by the re-assignment, which keeps hours of speech within seconds.
    std::vector<Moments> chosen;
    std::vector<BackgroundStats> chosenStats;
    std::vector<std::size_t> chosenPieces;
    const std::size_t most = std::max<std::size_t>(options_.clusteredWindows, 1);
    const std::size_t stride = (windows.size() + most - 1) / most;
    for (std::size_t i = 0; i < windows.size(); i += std::max<std::size_t>(stride, 1)) {
        windows[i].frames.normalise(mean, spread);
        chosen.push_back(windows[i].frames.moments());
        chosenStats.push_back(std::move(windows[i].background));
        chosenPieces.push_back(windows[i].piece);
    }
    windows = {};
    figures.clusteredWindows = chosen.size();
    if (statistics)
        *statistics = figures;
    std::vector<ClusterItem> items;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        items.push_back({&chosen[i], &chosenStats[i]});
    // Noise brings every voice nearer to the others: the louder the recording's noise is
    // against its loud speech, the more alike two voices may be and still be two.
    auto clustering = options_;
    {
        const double loud = maker.quietest() + options_.quietDecibels * std::log(10.0) / 10;
        const double snr =
            (loud - NoiseFloor::level(reader.levels(), options_.steadyPauseDecibels)) * 10 /
            std::log(10.0);
        const double noisy = std::clamp((options_.cleanDecibels - snr) /
                                            (options_.cleanDecibels - options_.noisyDecibels),
                                        0.0, 1.0);
        clustering.sameVoiceRatio =
            options_.sameVoiceRatio + noisy * (options_.noisyVoiceRatio - options_.sameVoiceRatio);
    }
    const auto groups = clusterVoices(items, clustering);
    for (std::size_t i = 0; i < chosenPieces.size(); ++i)
        pieces[chosenPieces[i]].group = groups[i];
    chosen = {};
    chosenStats = {};

    // A group with too little speech to be a voice of its own is a stray part of another: it
    // joins the group it is closest to, the smallest first.
    foldShortGroups(pieces, options_.shortestSpeakerSeconds, options_.pitchWeight);

    // Re-segmentation: every piece, clustered or not, goes to the voice that explains its own
    // frames best, so that a short turn inside a long window is not lost to its neighbours.
    reassignPieces(pieces);
    // A voice whose long turns print as two people is two; the short turns then go again to
    // the voice that explains them best.
    if (checkByPrints(pieces, printer,
                      {options_.printedTurnSeconds, options_.printedTurnGapSeconds,
                       options_.differentPrintCosine, options_.differentPrintShare,
                       options_.printedTurnsPerVoice}))
        reassignPieces(pieces);

    // What the detector kept but holds no voice (steady noise, a hum, a tone) is nobody.
    std::set<int> noise;
    const auto byGroup = groupMoments(pieces);
    for (const auto& [group, m] : byGroup)
        if (!voiced(m))
            noise.insert(group);
    joinNoiseLike(byGroup, noise, options_.pitchWeight);

    // Speakers named in order of first appearance; neighbouring pieces of one speaker within a
    // stretch make one segment.
    std::map<int, std::string> names;
    std::map<std::string, Moments> voices;
    for (const auto& piece : pieces) {
        if (noise.contains(piece.group))
            continue;
        if (!names.contains(piece.group))
            names[piece.group] = "S" + std::to_string(names.size() + 1);
        const auto& name = names[piece.group];
        voices[name].add(piece.own.moments());
        auto& segments = result.segments;
        if (!segments.empty() && segments.back().speaker == name &&
            std::fabs(segments.back().end - static_cast<float>(piece.range.lower)) < 1e-3f) {
            segments.back().end = static_cast<float>(piece.range.upper);
            continue;
        }
        segments.push_back({name,
                            {},
                            static_cast<float>(piece.range.lower),
                            static_cast<float>(piece.range.upper)});
    }
    reachSound(result.segments, reader.levels(), maker.quietest(), options_);
    for (const auto& [name, m] : voices)
        (*result.speakerEmbeddings)[name] = clusterPrint(m, mean, spread);
    if (progress)
        progress(totalUnits, totalUnits);
    return result;
}

}  // namespace quillmere