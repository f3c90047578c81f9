#include "QuillmerePipeline/Speakers/Resegmentation.hpp"

#include <algorithm>
#include <cstddef>

#include "QuillmerePipeline/Speakers/Distance.hpp"
#include "QuillmerePipeline/Speakers/Framing.hpp"
#include "QuillmerePipeline/Speakers/Gaussian.hpp"

namespace quillmere::diarization {

std::map<int, Moments> groupMoments(const std::deque<Piece>& pieces) {
    std::map<int, Moments> byGroup;
    for (const auto& piece : pieces)
        if (piece.group >= 0)
            byGroup[piece.group].add(piece.own.moments());
    return byGroup;
}

void foldShortGroups(std::deque<Piece>& pieces, double shortestSeconds, double pitchWeight) {
    // Where the clustering saw one piece in k, a voice gets k times fewer windows, but what it
    // could not place is still one odd window, which the re-assignment would grow into a voice of
    // minutes: the bar rises by the same k.
    std::size_t seen = 0;
    for (const auto& piece : pieces)
        seen += piece.group >= 0;
    const double sampling =
        std::max(1.0, static_cast<double>(pieces.size()) /
                          static_cast<double>(std::max<std::size_t>(seen, 1)));
    const double shortestFrames = shortestSeconds * sampling * framesPerSecond;
    while (true) {
        auto byGroup = groupMoments(pieces);
        if (byGroup.size() < 2)
            break;
        int smallest = -1;
        for (const auto& [group, m] : byGroup)
            if (m.count < shortestFrames && (smallest < 0 || m.count < byGroup[smallest].count))
                smallest = group;
        if (smallest < 0)
            break;
        const Gaussian own(byGroup[smallest]);
        int into = -1;
        double closest = 0;
        for (const auto& [group, m] : byGroup) {
            if (group == smallest)
                continue;
            const double d = distance(own, Gaussian(m)).total(pitchWeight);
            if (into < 0 || d < closest) {
                closest = d;
                into = group;
            }
        }
        for (auto& piece : pieces)
            if (piece.group == smallest)
                piece.group = into;
    }
}

void reassignPieces(std::deque<Piece>& pieces, int rounds) {
    // A few rounds settle pieces that the greedy merging left with the wrong group.
    for (int round = 0; round < rounds; ++round) {
        std::map<int, Gaussian> models;
        for (const auto& [group, m] : groupMoments(pieces))
            models.emplace(group, Gaussian(m, true));
        bool moved = false;
        for (auto& piece : pieces) {
            int best = -1;
            double most = 0;
            const Moments own = piece.own.moments();
            for (const auto& [group, model] : models)
                if (const double l = model.meanLogLikelihood(own); best < 0 || l > most) {
                    most = l;
                    best = group;
                }
            moved = moved || best != piece.group;
            piece.group = best;
        }
        if (!moved)
            break;
    }
}

}  // namespace quillmere::diarization
