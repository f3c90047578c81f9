#include "QuillmerePipeline/Speakers/VoiceClustering.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "QuillmerePipeline/Speakers/AdaptedVoice.hpp"
#include "QuillmerePipeline/Speakers/Distance.hpp"
#include "QuillmerePipeline/Speakers/Gaussian.hpp"

namespace quillmere::diarization {

std::vector<int> clusterVoices(const std::vector<ClusterItem>& items,
                               const ClassicDiarizer::Options& options) {
    const std::size_t n = items.size();
    std::vector<Moments> moments;
    std::vector<Gaussian> models;
    std::vector<AdaptedVoice> voices;
    moments.reserve(n);
    models.reserve(n);
    voices.reserve(n);
    for (const auto& item : items) {
        moments.push_back(*item.frames);
        models.emplace_back(*item.frames);
        voices.emplace_back(*item.background, options.relevance);
    }
    // A few seconds of speech are described by what is said in them as much as by who says it:
    // the smaller of two clusters, the farther apart its Gaussian may be and still be one voice.
    // How much speech a cluster stands for: its frames, but a merge with a cluster of the same
    // sound (the same sentence played again) adds little, so that many copies of a few seconds
    // are judged as the few seconds they are, by both criteria.
    std::vector<double> evidence(n);
    for (std::size_t i = 0; i < n; ++i)
        evidence[i] = moments[i].count;
    auto near = [&](std::size_t i, std::size_t j, const Distance& d) {
        const double smaller = std::max(std::min(evidence[i], evidence[j]), 1.0);
        return d.total(options.pitchWeight) <
               options.mergeThreshold + options.shortSpeechAllowance *
                                            (options.referenceSeconds * framesPerSecond / smaller);
    };
    std::vector<Distance> d(n * n);
    std::vector<double> score(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            d[i * n + j] = d[j * n + i] = distance(models[i], models[j]);
            score[i * n + j] = score[j * n + i] = crossLikelihood(voices[i], voices[j]);
        }
    std::vector<bool> alive(n, true);
    std::vector<std::size_t> owner(n);
    for (std::size_t i = 0; i < n; ++i)
        owner[i] = i;
    // Clusters of two voices that each hold a minute can score as high together as a few
    // seconds of one voice do: the more speech the smaller of two clusters holds, the higher
    // the ratio they need to be one.
    auto needed = [&](std::size_t i, std::size_t j) {
        const double seconds = std::min(evidence[i], evidence[j]) / framesPerSecond;
        const double grown = (seconds - options.heardVoiceSeconds.first) /
                             (options.heardVoiceSeconds.second - options.heardVoiceSeconds.first);
        return options.sameVoiceRatio + options.heardVoiceRatio * std::clamp(grown, 0.0, 1.0);
    };
    while (true) {
        double best = -std::numeric_limits<double>::infinity();
        std::size_t a = 0, b = 0;
        bool found = false;
        for (std::size_t i = 0; i < n; ++i)
            if (alive[i])
                for (std::size_t j = i + 1; j < n; ++j)
                    if (alive[j] && score[i * n + j] > best && score[i * n + j] > needed(i, j) &&
                        near(i, j, d[i * n + j])) {
                        best = score[i * n + j];
                        a = i;
                        b = j;
                        found = true;
                    }
        if (!found)
            break;
        const double novelty =
            std::min(1.0, d[a * n + b].total(options.pitchWeight) / options.novelDistance);
        const double merged =
            std::max(evidence[a], evidence[b]) + novelty * std::min(evidence[a], evidence[b]);
        moments[a].add(moments[b]);
        models[a] = Gaussian(moments[a]);
        // The adapted model learns only as much as the merge added that is new.
        auto stats = voices[a].stats;
        stats.add(voices[b].stats);
        const double scale = merged / std::max(evidence[a] + evidence[b], 1.0);
        for (auto& v : stats.counts)
            v = static_cast<float>(v * scale);
        for (auto& v : stats.offsets)
            v = static_cast<float>(v * scale);
        voices[a] = AdaptedVoice(std::move(stats), options.relevance);
        evidence[a] = merged;
        alive[b] = false;
        for (auto& o : owner)
            if (o == b)
                o = a;
        for (std::size_t k = 0; k < n; ++k)
            if (alive[k] && k != a) {
                d[a * n + k] = d[k * n + a] = distance(models[a], models[k]);
                score[a * n + k] = score[k * n + a] = crossLikelihood(voices[a], voices[k]);
            }
    }
    std::vector<int> groups(n);
    for (std::size_t i = 0; i < n; ++i)
        groups[i] = static_cast<int>(owner[i]);
    return groups;
}

}  // namespace quillmere::diarization
