#include "QuillmereCore/Chunks/ChunkSegmenter.hpp"

#include <algorithm>
#include <limits>
#include <span>

namespace quillmere {
namespace {

/// Pieces of speech this short or shorter carry nothing worth a conversation.
constexpr double shortestPiece = 0.05;
/// A split must not fall where the speech after it overlaps the speech before it this much.
constexpr double largestSplitOverlap = 1;
/// Idle time after which a conversation closes, and chunks are released, without more audio.
constexpr double idleRelease = ChunkSegmenter::idleClose + ChunkSegmenter::silenceGap;

using Piece = ChunkSegmenter::Piece;
using Span = ChunkSegmenter::Span;

/// The numbers of one source's chunks go up in steps of one, so a larger step means chunks that
/// have not arrived yet.
bool numbersJump(std::int64_t previous, std::int64_t next) {
    return previous < std::numeric_limits<std::int64_t>::max() && next > previous + 1;
}

/// Ranges in any order, indexed by lower bound so that the ones touching an interval are found
/// without walking them all. Answers keep the ranges' own order, so that subtracting them gives
/// exactly what subtracting the whole list would.
class RangeIndex {
public:
    explicit RangeIndex(const std::vector<DateRange>& ranges) : ranges_(ranges) {
        byLower_.resize(ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i)
            byLower_[i] = i;
        std::stable_sort(byLower_.begin(), byLower_.end(), [&](std::size_t a, std::size_t b) {
            return ranges[a].lower < ranges[b].lower;
        });
        maxUpper_.reserve(ranges.size());
        for (std::size_t k = 0; k < byLower_.size(); ++k) {
            const Date upper = ranges[byLower_[k]].upper;
            maxUpper_.push_back(k == 0 ? upper : std::max(maxUpper_.back(), upper));
        }
    }

    /// The ranges that overlap the interval as `subtract` judges it (lower bound before its end,
    /// upper bound after its start), in their own order. Only these can take anything out of it.
    const std::vector<DateRange>& overlapping(Date start, Date end) {
        found_.clear();
        // Ranges starting before the interval's end come first in lower-bound order; of those,
        // going back from the last one, none is left once the largest upper bound so far is not
        // after the interval's start.
        auto k = static_cast<std::size_t>(
            std::lower_bound(byLower_.begin(), byLower_.end(), end,
                             [&](std::size_t i, Date t) { return ranges_[i].lower < t; }) -
            byLower_.begin());
        for (; k > 0 && maxUpper_[k - 1] > start; --k)
            if (ranges_[byLower_[k - 1]].upper > start)
                found_.push_back(byLower_[k - 1]);
        std::sort(found_.begin(), found_.end());
        result_.clear();
        for (std::size_t i : found_)
            result_.push_back(ranges_[i]);
        return result_;
    }

private:
    const std::vector<DateRange>& ranges_;
    std::vector<std::size_t> byLower_;
    std::vector<Date> maxUpper_;  // over byLower_[0…k]
    std::vector<std::size_t> found_;
    std::vector<DateRange> result_;
};

/// Questions about the consumed ranges, sorted by lower bound, answered by binary search.
class SortedRanges {
public:
    explicit SortedRanges(const std::vector<DateRange>& sorted) : ranges_(sorted) {
        const std::size_t n = sorted.size();
        maxUpper_.resize(n);
        minUpperAfter_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            maxUpper_[i] = i == 0 ? sorted[i].upper : std::max(maxUpper_[i - 1], sorted[i].upper);
        for (std::size_t i = n; i-- > 0;)
            minUpperAfter_[i] =
                i + 1 == n ? sorted[i].upper : std::min(minUpperAfter_[i + 1], sorted[i].upper);
    }

    /// The first range in order that holds `t` (lower bound ≤ t ≤ upper bound).
    const DateRange* firstContaining(Date t) const {
        // Ranges with lower bound ≤ t form a prefix; the first of them whose upper bound reaches
        // t is where the running largest upper bound first does.
        const auto prefix = static_cast<std::size_t>(
            std::upper_bound(ranges_.begin(), ranges_.end(), t,
                             [](Date v, const DateRange& r) { return v < r.lower; }) -
            ranges_.begin());
        const auto first = static_cast<std::size_t>(
            std::lower_bound(maxUpper_.begin(), maxUpper_.begin() + prefix, t) - maxUpper_.begin());
        return first < prefix ? &ranges_[first] : nullptr;
    }

    /// Whether some range lies wholly between `from` and `to` (lower bound ≥ from, upper
    /// bound ≤ to).
    bool anyWithin(Date from, Date to) const {
        const auto k = static_cast<std::size_t>(
            std::lower_bound(ranges_.begin(), ranges_.end(), from,
                             [](const DateRange& r, Date v) { return r.lower < v; }) -
            ranges_.begin());
        return k < ranges_.size() && minUpperAfter_[k] <= to;
    }

private:
    const std::vector<DateRange>& ranges_;
    std::vector<Date> maxUpper_;       // over ranges 0…i
    std::vector<Date> minUpperAfter_;  // over ranges i…n−1
};

/// `splitIndex` over pieces sorted by start: no piece after the first one more than an hour in
/// can be a candidate, so the walk stops there.
std::optional<std::size_t> splitSorted(std::span<const Piece> pieces, Date start) {
    if (pieces.size() < 2)
        return std::nullopt;
    const auto late = [&](std::size_t i) {
        return pieces[i].first.since(start) > ChunkSegmenter::maxLength;
    };
    if (late(0))
        return 0;
    std::optional<std::size_t> best;
    double bestGap = 0;
    Date runningEnd = pieces[0].second;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (late(i))
            return best ? best : std::optional<std::size_t>(i);
        const double gap = pieces[i].first.since(runningEnd);
        const double offset = pieces[i].first.since(start);
        if (offset > ChunkSegmenter::maxLength - ChunkSegmenter::splitWindow &&
            gap > -largestSplitOverlap && (!best || gap > bestGap)) {
            best = i;
            bestGap = gap;
        }
        runningEnd = std::max(runningEnd, pieces[i].second);
    }
    return best;
}

}  // namespace

std::vector<Piece> ChunkSegmenter::subtract(Date start, Date end,
                                            const std::vector<DateRange>& ranges) {
    std::vector<Piece> pieces{{start, end}};
    for (const auto& r : ranges) {
        const auto overlaps = [&r](const Piece& p) {
            return r.lower < p.second && r.upper > p.first;
        };
        if (std::none_of(pieces.begin(), pieces.end(), overlaps))
            continue;
        std::vector<Piece> next;
        next.reserve(pieces.size() + 1);
        for (const auto& p : pieces) {
            if (overlaps(p)) {
                if (r.lower > p.first)
                    next.emplace_back(p.first, r.lower);
                if (r.upper < p.second)
                    next.emplace_back(r.upper, p.second);
            } else {
                next.push_back(p);
            }
        }
        pieces = std::move(next);
    }
    std::erase_if(pieces,
                  [](const Piece& p) { return !(p.second.since(p.first) > shortestPiece); });
    return pieces;
}

std::optional<std::size_t> ChunkSegmenter::splitIndex(const std::vector<Piece>& pieces,
                                                      Date start) {
    if (pieces.size() < 2)
        return std::nullopt;
    std::optional<std::size_t> best;
    double bestGap = 0;
    Date runningEnd = pieces[0].second;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const double gap = pieces[i].first.since(runningEnd);
        const double offset = pieces[i].first.since(start);
        if (offset > maxLength - splitWindow && offset <= maxLength && gap > -largestSplitOverlap &&
            (!best || gap > bestGap)) {
            best = i;
            bestGap = gap;
        }
        runningEnd = std::max(runningEnd, pieces[i].second);
    }
    if (best)
        return best;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].first.since(start) > maxLength)
            return i;
    return std::nullopt;
}

ChunkSegmenter::Plan ChunkSegmenter::plan(const std::vector<Chunk>& input,
                                          std::vector<DateRange> consumed,
                                          std::optional<Date> latestEndOfSource, Date now) {
    if (input.empty())
        return {};
    // Sorted by reference: the chunks themselves are only read.
    std::vector<const Chunk*> chunks;
    chunks.reserve(input.size());
    for (const auto& c : input)
        chunks.push_back(&c);
    std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk* a, const Chunk* b) {
        if (a->startedAt != b->startedAt)
            return a->startedAt < b->startedAt;
        return a->seq < b->seq;
    });
    std::stable_sort(consumed.begin(), consumed.end(),
                     [](const DateRange& a, const DateRange& b) { return a.lower < b.lower; });
    const SortedRanges consumedSorted(consumed);

    // Usable chunks: those before the first one still waiting for detection, and before a recent
    // gap in the numbering whose missing chunks may still arrive.
    const std::size_t n = chunks.size();
    std::size_t firstDetect = n;
    for (std::size_t i = 0; i < n; ++i)
        if (chunks[i]->stage == Chunk::Stage::detect) {
            firstDetect = i;
            break;
        }
    std::size_t cut = firstDetect;
    bool recentGap = false;
    for (std::size_t i = 1; i < firstDetect; ++i)
        if (numbersJump(chunks[i - 1]->seq, chunks[i]->seq) &&
            now.since(chunks[i]->startedAt) < idleClose) {
            cut = i;
            recentGap = true;
            break;
        }
    const std::size_t usable = cut;

    // Horizon: how far this source's audio is known.
    Date horizon;
    if (recentGap) {
        horizon = chunks[0]->endedAt();
        for (std::size_t i = 0; i < usable; ++i)
            horizon = std::max(horizon, chunks[i]->endedAt());
    } else if (firstDetect < n) {
        horizon = chunks[firstDetect]->startedAt;
    } else {
        horizon = chunks[0]->endedAt();
        for (const Chunk* c : chunks)
            horizon = std::max(horizon, c->endedAt());
        if (latestEndOfSource && *latestEndOfSource > horizon)
            horizon = *latestEndOfSource;
    }

    // Speech of the usable chunks that did not become a conversation yet. Only the consumed
    // ranges that touch a stretch of speech can take anything out of it.
    RangeIndex consumedIndex(consumed);
    std::vector<Piece> speech;
    for (std::size_t i = 0; i < usable; ++i)
        for (const auto& r : chunks[i]->speech) {
            const Date from = chunks[i]->startedAt.adding(r.lower);
            const Date to = chunks[i]->startedAt.adding(r.upper);
            const auto pieces = subtract(from, to, consumedIndex.overlapping(from, to));
            speech.insert(speech.end(), pieces.begin(), pieces.end());
        }
    std::stable_sort(speech.begin(), speech.end(),
                     [](const Piece& a, const Piece& b) { return a.first < b.first; });

    // Groups, as ranges of the sorted speech: speech separated by a long silence, or by an
    // existing conversation, parts company.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    Date groupEnd;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const Piece& piece = speech[i];
        bool opensGroup = groups.empty();
        if (!opensGroup) {
            // A difference that is not a number counts as a long silence.
            opensGroup = !(piece.first.since(groupEnd) < silenceGap) ||
                         consumedSorted.anyWithin(groupEnd, piece.first);
        }
        if (opensGroup) {
            groups.emplace_back(i, i + 1);
            groupEnd = piece.second;
        } else {
            groups.back().second = i + 1;
            groupEnd = std::max(groupEnd, piece.second);
        }
    }
    // The latest end of the speech from each piece to the end of its group: the last part of a
    // group always reaches the group's end.
    std::vector<Date> latestEndFrom(speech.size());
    for (const auto& [first, last] : groups)
        for (std::size_t i = last; i-- > first;)
            latestEndFrom[i] =
                i + 1 == last ? speech[i].second : std::max(speech[i].second, latestEndFrom[i + 1]);

    std::vector<Span> spans;
    std::optional<Date> openStart;
    for (const auto& [groupFirst, groupLast] : groups) {
        // Parts: a group longer than the longest conversation is cut; only the last part is cut
        // again, so an earlier part may stay longer.
        std::vector<std::size_t> partStarts{groupFirst};
        for (;;) {
            const std::size_t first = partStarts.back();
            const Date s = speech[first].first;
            if (!(latestEndFrom[first].since(s) > maxLength))
                break;
            const auto k =
                splitSorted(std::span<const Piece>(speech.data() + first, groupLast - first), s);
            if (!k || *k < 1)
                break;
            partStarts.push_back(first + *k);
        }

        for (std::size_t j = 0; j < partStarts.size(); ++j) {
            const std::size_t first = partStarts[j];
            const bool lastPart = j + 1 == partStarts.size();
            const std::size_t last = lastPart ? groupLast : partStarts[j + 1];
            const Date s = speech[first].first;
            Date e = speech[first].second;
            if (lastPart) {
                e = latestEndFrom[first];
            } else {
                for (std::size_t i = first; i < last; ++i)
                    e = std::max(e, speech[i].second);
            }
            if (lastPart && horizon.since(e) < silenceGap && now.since(e) < idleRelease) {
                openStart = s;  // more speech may still join it
                continue;
            }
            Span span{s.adding(-padding), e.adding(padding), {}};
            if (const auto* r = consumedSorted.firstContaining(span.start))
                span.start = r->upper;
            if (const auto* r = consumedSorted.firstContaining(span.end))
                span.end = r->lower;
            if (!spans.empty() && spans.back().end >= span.start)
                span.start = spans.back().end;
            spans.push_back(std::move(span));
        }
    }

    if (openStart) {
        const Date keepClear = openStart->adding(-padding);
        for (auto& span : spans)
            if (span.end > keepClear && span.start < *openStart)
                span.end = keepClear;
    }

    // Members: the usable chunks starting before a span's end form a prefix of the sorted
    // chunks; of those, only the ones after the first whose end (or an earlier one's) passes the
    // span's start can end after it.
    std::vector<Date> chunkMaxEnd(usable);
    for (std::size_t i = 0; i < usable; ++i)
        chunkMaxEnd[i] =
            i == 0 ? chunks[i]->endedAt() : std::max(chunkMaxEnd[i - 1], chunks[i]->endedAt());
    for (auto& span : spans) {
        // Members are judged against the span as planned; only then is it narrowed to them.
        const auto before = static_cast<std::size_t>(
            std::lower_bound(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(usable),
                             span.end, [](const Chunk* c, Date t) { return c->startedAt < t; }) -
            chunks.begin());
        const auto from = static_cast<std::size_t>(
            std::upper_bound(chunkMaxEnd.begin(),
                             chunkMaxEnd.begin() + static_cast<std::ptrdiff_t>(before),
                             span.start) -
            chunkMaxEnd.begin());
        std::optional<Date> membersStart, membersEnd;
        for (std::size_t i = from; i < before; ++i) {
            const Chunk& c = *chunks[i];
            if (c.startedAt < span.end && c.endedAt() > span.start) {
                if (!membersStart)
                    membersStart = c.startedAt;
                span.chunkIDs.push_back(c.id);
                membersEnd = membersEnd ? std::max(*membersEnd, c.endedAt()) : c.endedAt();
            }
        }
        if (membersStart)
            span.start = std::max(span.start, *membersStart);
        if (membersEnd)
            span.end = std::min(span.end, *membersEnd);
    }
    std::erase_if(spans, [](const Span& s) { return s.chunkIDs.empty() || s.end <= s.start; });

    std::vector<DateRange> covered = consumed;
    for (const auto& span : spans)
        covered.push_back({span.start, span.end});
    RangeIndex coveredIndex(covered);
    Date releaseLimit = horizon.adding(-silenceGap);
    if (openStart)
        releaseLimit = std::min(releaseLimit, openStart->adding(-padding));

    Plan plan;
    for (std::size_t i = 0; i < usable; ++i) {
        const Chunk& c = *chunks[i];
        const bool allCovered =
            std::all_of(c.speech.begin(), c.speech.end(), [&](const TimeRange& r) {
                const Date from = c.startedAt.adding(r.lower);
                const Date to = c.startedAt.adding(r.upper);
                return subtract(from, to, coveredIndex.overlapping(from, to)).empty();
            });
        const bool longEnded =
            c.endedAt() <= releaseLimit || (!openStart && now.since(c.endedAt()) >= idleRelease);
        if (allCovered && longEnded)
            plan.release.push_back(c.id);
    }
    plan.spans = std::move(spans);
    return plan;
}

}  // namespace quillmere
