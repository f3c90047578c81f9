/*
 * Splits a voice that the clustering made of several people, by comparing the voice prints of its
 * turns. `checkByPrints` gathers the long turns, thins them per voice, has the printer measure
 * them in one call and passes turns and prints to `regroupByPrints`, which clusters the prints
 * within each voice and returns a group per piece. Parts refer to pieces by index into the deque,
 * so its size and order must hold from the first step to the last. Voices are split here, never
 * joined with one another.
 */
#include "QuillmerePipeline/Speakers/PrintCheck.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "QuillmereCore/Speakers/VoicePrint.hpp"

namespace quillmere::diarization {

// One pass over the pieces, which must be in time order. A piece of no group is skipped without
// closing the turn, though its length counts towards the gap: with `gapSeconds` 1, pieces of one
// group at 0 to 3 s and 3.5 to 7 s make one turn holding 6.5 s, even with an ungrouped piece
// between them.
std::vector<PrintedPart> printedTurns(const std::deque<Piece>& pieces, double least,
                                      double gapSeconds) {
    std::vector<PrintedPart> turns;
    PrintedPart turn;
    double held = 0, end = 0;
    // Drops a turn that is too short and starts afresh either way; on an empty turn, as at the
    // first piece, it adds nothing.
    auto close = [&] {
        if (!turn.items.empty() && held >= least)
            turns.push_back(std::move(turn));
        turn = {};
        held = 0;
    };
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const auto& piece = pieces[k];
        if (piece.group < 0)
            continue;
        if (turn.items.empty() || piece.group != turn.group ||
            piece.range.lower - end >= gapSeconds) {
            close();
            turn.group = piece.group;
        }
        turn.items.push_back(k);
        held += piece.range.upper - piece.range.lower;
        end = piece.range.upper;
    }
    // No later piece closes the last turn, so it is closed here.
    close();
    return turns;
}

std::vector<int> regroupByPrints(const std::vector<int>& groups,
                                 const std::vector<PrintedPart>& parts,
                                 const std::vector<std::vector<float>>& prints,
                                 const std::vector<double>& seconds, double differentCosine,
                                 double differentShare) {
    auto result = groups;
    // Numbering from past the highest group keeps a split-off voice from colliding with any
    // existing one.
    int next = groups.empty() ? 0 : *std::max_element(groups.begin(), groups.end()) + 1;
    std::map<int, std::vector<std::size_t>> byGroup;
    for (std::size_t p = 0; p < parts.size(); ++p)
        if (!prints[p].empty())
            byGroup[parts[p].group].push_back(p);
    for (const auto& [group, printed] : byGroup) {
        const std::size_t n = printed.size();
        if (n < 2)
            continue;
        // Average linkage over the parts' prints: `sum` holds the cosines summed over every
        // pair of parts of two groups.
        std::vector<std::vector<std::size_t>> members(n);
        std::vector<double> sum(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            members[i] = {printed[i]};
            for (std::size_t j = i + 1; j < n; ++j)
                sum[i * n + j] = sum[j * n + i] =
                    VoicePrint::cosine(prints[printed[i]], prints[printed[j]]);
        }
        std::vector<bool> alive(n, true);
        // The cosines summed over every pair within each group, for how well it agrees with
        // itself.
        std::vector<double> within(n, 0.0);
        // A group of m parts has m(m - 1) / 2 pairs, 3 for three parts. A single part has none and
        // would divide by zero, so the size is tested before this is called.
        auto ownMean = [&](std::size_t i) {
            const auto m = static_cast<double>(members[i].size());
            return within[i] / (m * (m - 1) / 2);
        };
        while (true) {
            double best = -std::numeric_limits<double>::infinity();
            std::size_t a = 0, b = 0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i + 1; j < n; ++j)
                    if (alive[i] && alive[j]) {
                        // The mean cosine over all cross pairs. With a share of 0.6 and own means
                        // of 0.8 and 0.7, the bar below is 0.6 * sqrt(0.56), about 0.45: a mean of
                        // 0.42 keeps the two apart although it passes a `differentCosine` of 0.4.
                        const double mean = sum[i * n + j] / static_cast<double>(members[i].size() *
                                                                                 members[j].size());
                        // Two groups of two parts or more that agree far less with each other
                        // than each with itself are two people, however alike the recording's
                        // channel makes every print.
                        if (members[i].size() > 1 && members[j].size() > 1 &&
                            mean <
                                differentShare * std::sqrt(std::max(ownMean(i) * ownMean(j), 0.0)))
                            continue;
                        if (mean > best) {
                            best = mean;
                            a = i;
                            b = j;
                        }
                    }
            // `best` is still minus infinity when one group is left or every pair was kept apart,
            // which ends the loop too.
            if (!(best >= differentCosine))
                break;
            // The joined group's pairs are those of both groups and those between them: 0.7 from
            // one pair and 1.2 from two cross pairs give 1.9 over three. This must come before row
            // `a` is changed below.
            within[a] += within[b] + sum[a * n + b];
            for (auto p : members[b])
                members[a].push_back(p);
            members[b].clear();
            alive[b] = false;
            // Sums simply add when groups join, where means would need weighting; both halves of
            // the table are kept equal because either may be read.
            for (std::size_t k = 0; k < n; ++k) {
                sum[a * n + k] += sum[b * n + k];
                sum[k * n + a] = sum[a * n + k];
            }
        }
        // The group with the most speech keeps the voice's number; a part without a print
        // stays with it.
        auto speech = [&](const std::vector<std::size_t>& ps) {
            double total = 0;
            for (auto p : ps)
                for (auto k : parts[p].items)
                    total += seconds[k];
            return total;
        };
        // Index 0 always survives, as a join folds the higher index into the lower, and a tie in
        // speech keeps the lower index.
        std::size_t largest = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (alive[i] && (!alive[largest] || speech(members[i]) > speech(members[largest])))
                largest = i;
        for (std::size_t i = 0; i < n; ++i) {
            if (!alive[i] || i == largest)
                continue;
            const int split = next++;
            for (auto p : members[i])
                for (auto k : parts[p].items)
                    result[k] = split;
        }
    }
    return result;
}

bool checkByPrints(std::deque<Piece>& pieces, const Printer& printer, const PrintChecking& how) {
    auto turns = printedTurns(pieces, how.least, how.gapSeconds);
    // Of each voice at most `mostPerVoice` turns, spread evenly over the recording: what the
    // prints need is held per turn, and a day's recording has thousands.
    std::map<int, std::size_t> count, taken;
    for (const auto& t : turns)
        ++count[t.group];
    std::vector<PrintedPart> kept;
    for (auto& t : turns) {
        // With 4 turns and at most 2, k = 1 and k = 3 are kept, where k * 2 / 4 steps from 0 to 1
        // and from 1 to 2.
        const std::size_t n = count[t.group], k = taken[t.group]++;
        // The k-th of n is kept when it starts a new share of n / most.
        if (n <= how.mostPerVoice || k * how.mostPerVoice / n != (k + 1) * how.mostPerVoice / n)
            kept.push_back(std::move(t));
    }
    turns = std::move(kept);
    if (std::none_of(count.begin(), count.end(),
                     [&](auto g) { return std::min(g.second, how.mostPerVoice) > 1; }))
        return false;
    std::map<std::string, std::vector<TimeRange>> ranges;
    for (std::size_t t = 0; t < turns.size(); ++t) {
        auto& each = ranges[std::to_string(t)];
        for (auto k : turns[t].items)
            each.push_back(pieces[k].range);
    }
    const auto printed = printer(ranges);
    std::vector<std::vector<float>> prints(turns.size());
    // A turn the printer returned nothing for keeps an empty print, which `regroupByPrints` leaves
    // out of the comparison.
    for (std::size_t t = 0; t < turns.size(); ++t)
        if (const auto found = printed.find(std::to_string(t)); found != printed.end())
            prints[t] = found->second;
    std::vector<int> groups;
    std::vector<double> seconds;
    for (const auto& piece : pieces) {
        groups.push_back(piece.group);
        seconds.push_back(piece.range.upper - piece.range.lower);
    }
    const auto regrouped =
        regroupByPrints(groups, turns, prints, seconds, how.differentCosine, how.differentShare);
    if (regrouped == groups)
        return false;
    for (std::size_t k = 0; k < pieces.size(); ++k)
        pieces[k].group = regrouped[k];
    return true;
}

}  // namespace quillmere::diarization
