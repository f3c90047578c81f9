/*
 * Compares a diarizer's segments with a conversation's reference turns on a grid of 10 ms frames.
 * Since the diarizer's labels are arbitrary, the scoring first counts how long each label overlaps
 * each voice, then pairs them one to one for the greatest total overlap, and only then counts
 * errors. A second, independent view describes each label by the voice it mostly covers, without
 * forcing a one-to-one pairing.
 */
#include "Evaluation/DiarizationScore.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace quillmere::evaluation {

namespace {

constexpr int framesPerSecond = 100;
// A quarter of a second on either side of each reference boundary, left out of the collared score.
constexpr int collarFrames = 25;

}  // namespace

// The Hungarian algorithm, in cubic time, on negated gains because it minimises cost. `gain` must
// be square. For {{5, 4}, {4, 0}} it gives row 0 column 1 and row 1 column 0, for a total of 8,
// where taking the largest entry first would reach only 5.
std::vector<int> bestAssignment(const std::vector<std::vector<double>>& gain) {
    const std::size_t n = gain.size();
    const double inf = std::numeric_limits<double>::infinity();
    // Potentials of rows and columns: cost minus both is never negative, and is zero for matched
    // pairs, which is what proves the matching optimal.
    std::vector<double> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<double> minv(n + 1, inf);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            double delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j)
                if (!used[j]) {
                    const double cur = -gain[i0 - 1][j - 1] - u[i0] - v[j];
                    if (cur < minv[j]) {
                        minv[j] = cur;
                        way[j] = j0;
                    }
                    if (minv[j] < delta) {
                        delta = minv[j];
                        j1 = j;
                    }
                }
            // Shifting by `delta` keeps matched pairs at zero and brings column `j1` to zero as
            // well, so the path can grow to it. The search ends at a free column.
            for (std::size_t j = 0; j <= n; ++j)
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back to column 0, handing each column the row of the one before it; this
        // frees a place for the new row without unseating another.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0);
    }
    std::vector<int> rowToColumn(n, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0)
            rowToColumn[p[j] - 1] = static_cast<int>(j - 1);
    return rowToColumn;
}

// Each frame holds one reference voice and one label, so where segments overlap the later one
// wins.
Outcome score(const Conversation& c, const DiarizationEngine::Result& result) {
    const auto frames = static_cast<std::size_t>(std::ceil(c.duration() * framesPerSecond));
    std::vector<int> ref(frames, -1), hyp(frames, -1);
    std::vector<bool> nearBoundary(frames, false);
    auto frameOf = [&](double s) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(s * framesPerSecond)),
                                       0, frames);
    };
    for (const auto& t : c.turns) {
        for (auto f = frameOf(t.start); f < frameOf(t.end); ++f)
            ref[f] = t.who;
        for (const double edge : {t.start, t.end}) {
            // Signed, so that a boundary near the start does not wrap below zero. An edge at 3 s
            // covers frames 275 to 324.
            const auto e = static_cast<std::ptrdiff_t>(frameOf(edge));
            for (auto f = std::max<std::ptrdiff_t>(0, e - collarFrames);
                 f <
                 std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(frames), e + collarFrames);
                 ++f)
                nearBoundary[static_cast<std::size_t>(f)] = true;
        }
    }
    std::map<std::string, int> names;
    for (const auto& s : result.segments) {
        // Labels are numbered in order of first appearance; a repeated label keeps its number.
        const auto [it, added] = names.emplace(s.speaker, static_cast<int>(names.size()));
        for (auto f = frameOf(s.start); f < frameOf(s.end); ++f)
            hyp[f] = it->second;
    }
    // Padded with zeros to a square. With three labels and two voices, one label gets a column no
    // voice has, and all its frames over speech count as confusion.
    const std::size_t n = std::max<std::size_t>(names.size(), c.voices.size());
    std::vector<std::vector<double>> overlap(n, std::vector<double>(n, 0));
    for (std::size_t f = 0; f < frames; ++f)
        if (ref[f] >= 0 && hyp[f] >= 0)
            overlap[static_cast<std::size_t>(hyp[f])][static_cast<std::size_t>(ref[f])] += 1;
    const auto map = n > 0 ? bestAssignment(overlap) : std::vector<int>{};
    Outcome o;
    o.found = static_cast<int>(names.size());
    for (std::size_t f = 0; f < frames; ++f) {
        for (Score* s : {&o.plain, &o.collared}) {
            if (s == &o.collared && nearBoundary[f])
                continue;
            if (ref[f] >= 0)
                s->scored += 1;
            // A frame adds at most one kind of error. The last branch is reached only with a label
            // present, so its index into `map` is valid. False alarms lie outside `scored`, so
            // errors can exceed it.
            if (ref[f] >= 0 && hyp[f] < 0)
                s->missed += 1;
            else if (ref[f] < 0 && hyp[f] >= 0)
                s->falseAlarm += 1;
            else if (ref[f] >= 0 && map[static_cast<std::size_t>(hyp[f])] != ref[f])
                s->confusion += 1;
        }
    }
    return o;
}

// Several labels may name the same voice here, which shows a speaker split in two.
std::vector<FoundVoice> foundVoices(const Conversation& c,
                                    const DiarizationEngine::Result& result) {
    const auto frames = static_cast<std::size_t>(std::ceil(c.duration() * framesPerSecond));
    auto frameOf = [&](double s) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(s * framesPerSecond)),
                                       0, frames);
    };
    std::vector<int> ref(frames, -1);
    for (const auto& t : c.turns)
        for (auto f = frameOf(t.start); f < frameOf(t.end); ++f)
            ref[f] = t.who;
    std::map<std::string, FoundVoice> byLabel;
    // One mask per label, so labels do not overwrite each other and a label's overlapping segments
    // count once in its share, though `seconds` adds both.
    std::map<std::string, std::vector<bool>> spoken;
    for (const auto& s : result.segments) {
        if (!(s.start < s.end))
            continue;
        auto& v = byLabel[s.speaker];
        v.label = s.speaker;
        v.turns.push_back({s.start, s.end});
        v.seconds += s.end - s.start;
        auto& mine = spoken[s.speaker];
        mine.resize(frames, false);
        for (auto f = frameOf(s.start); f < frameOf(s.end); ++f)
            mine[f] = true;
    }
    std::vector<FoundVoice> all;
    for (auto& [label, v] : byLabel) {
        std::map<int, double> count;
        double total = 0;
        const auto& mine = spoken[label];
        for (std::size_t f = 0; f < frames; ++f)
            if (mine[f]) {
                // Frames outside speech count too: of 100 frames, 60 over one voice, 20 over
                // another and 20 over silence give a share of 0.6.
                total += 1;
                if (ref[f] >= 0)
                    count[ref[f]] += 1;
            }
        double most = 0;
        for (const auto& [who, n] : count)
            if (n > most) {
                most = n;
                v.who = who;
            }
        v.share = total > 0 ? most / total : 0;
        all.push_back(std::move(v));
    }
    return all;
}

}  // namespace quillmere::evaluation
