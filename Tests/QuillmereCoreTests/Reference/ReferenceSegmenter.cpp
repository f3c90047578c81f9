// The chunk segmenter as it first stood, with its loops of spans × chunks and speech × consumed
// ranges. Kept as the reference the faster planner must agree with.

#include "ReferenceSegmenter.hpp"
#include "Support/Checked.hpp"

#include <algorithm>
#include <limits>

namespace quillmere::testing {
namespace {

/// Idle time after which a conversation closes, and chunks are released, without more audio.
constexpr double idleRelease = ChunkSegmenter::idleClose + ChunkSegmenter::silenceGap;

using Piece = ChunkSegmenter::Piece;
using Span = ChunkSegmenter::Span;

/// The numbers of one source's chunks go up in steps of one, so a larger step means chunks that
/// have not arrived yet.
bool numbersJump(std::int64_t previous, std::int64_t next) {
    return previous < std::numeric_limits<std::int64_t>::max() && next > previous + 1;
}

Date latestEnd(const std::vector<Piece>& pieces) {
    Date e = quillmere::testing::item(pieces, 0).second;
    for (const auto& p : pieces)
        e = std::max(e, p.second);
    return e;
}

const DateRange* firstContaining(const std::vector<DateRange>& ranges, Date t) {
    for (const auto& r : ranges)
        if (r.lower <= t && t <= r.upper)
            return &r;
    return nullptr;
}

}  // namespace

ChunkSegmenter::Plan referencePlan(const std::vector<Chunk>& input, std::vector<DateRange> consumed,
                                   std::optional<Date> latestEndOfSource, Date now) {
    constexpr double idleClose = ChunkSegmenter::idleClose;
    constexpr double maxLength = ChunkSegmenter::maxLength;
    constexpr double padding = ChunkSegmenter::padding;
    constexpr double silenceGap = ChunkSegmenter::silenceGap;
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

    // Speech of the usable chunks that did not become a conversation yet.
    std::vector<Piece> speech;
    for (std::size_t i = 0; i < usable; ++i)
        for (const auto& r : chunks[i]->speech) {
            const auto pieces =
                ChunkSegmenter::subtract(chunks[i]->startedAt.adding(r.lower),
                                         chunks[i]->startedAt.adding(r.upper), consumed);
            speech.insert(speech.end(), pieces.begin(), pieces.end());
        }
    std::stable_sort(speech.begin(), speech.end(),
                     [](const Piece& a, const Piece& b) { return a.first < b.first; });

    // Groups: speech separated by a long silence, or by an existing conversation, parts company.
    std::vector<std::vector<Piece>> groups;
    Date groupEnd;
    for (const auto& piece : speech) {
        bool opensGroup = groups.empty();
        if (!opensGroup) {
            // A difference that is not a number counts as a long silence.
            opensGroup = !(piece.first.since(groupEnd) < silenceGap) ||
                         std::any_of(consumed.begin(), consumed.end(), [&](const DateRange& r) {
                             return r.lower >= groupEnd && r.upper <= piece.first;
                         });
        }
        if (opensGroup) {
            groups.push_back({piece});
            groupEnd = piece.second;
        } else {
            quillmere::testing::lastItem(groups).push_back(piece);
            groupEnd = std::max(groupEnd, piece.second);
        }
    }

    std::vector<Span> spans;
    std::optional<Date> openStart;
    for (const auto& group : groups) {
        // Parts: a group longer than the longest conversation is cut; only the last part is cut
        // again, so an earlier part may stay longer.
        std::vector<std::vector<Piece>> parts{group};
        for (;;) {
            const auto& last = quillmere::testing::lastItem(parts);
            const Date s = quillmere::testing::item(last, 0).first;
            if (!(latestEnd(last).since(s) > maxLength))
                break;
            const auto k = ChunkSegmenter::splitIndex(last, s);
            if (!k || *k < 1)
                break;
            std::vector<Piece> before(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(*k));
            std::vector<Piece> after(last.begin() + static_cast<std::ptrdiff_t>(*k), last.end());
            quillmere::testing::lastItem(parts) = std::move(before);
            parts.push_back(std::move(after));
        }

        for (std::size_t j = 0; j < parts.size(); ++j) {
            const Date s = parts[j].front().first;
            const Date e = latestEnd(parts[j]);
            if (j + 1 == parts.size() && horizon.since(e) < silenceGap &&
                now.since(e) < idleRelease) {
                openStart = s;  // more speech may still join it
                continue;
            }
            Span span{s.adding(-padding), e.adding(padding), {}};
            if (const auto* r = firstContaining(consumed, span.start))
                span.start = r->upper;
            if (const auto* r = firstContaining(consumed, span.end))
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

    for (auto& span : spans) {
        // Members are judged against the span as planned; only then is it narrowed to them.
        std::optional<Date> membersStart, membersEnd;
        for (std::size_t i = 0; i < usable; ++i) {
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
    Date releaseLimit = horizon.adding(-silenceGap);
    if (openStart)
        releaseLimit = std::min(releaseLimit, openStart->adding(-padding));

    ChunkSegmenter::Plan plan;
    for (std::size_t i = 0; i < usable; ++i) {
        const Chunk& c = *chunks[i];
        const bool allCovered =
            std::all_of(c.speech.begin(), c.speech.end(), [&](const TimeRange& r) {
                return ChunkSegmenter::subtract(c.startedAt.adding(r.lower),
                                                c.startedAt.adding(r.upper), covered)
                    .empty();
            });
        const bool longEnded =
            c.endedAt() <= releaseLimit || (!openStart && now.since(c.endedAt()) >= idleRelease);
        if (allCovered && longEnded)
            plan.release.push_back(c.id);
    }
    plan.spans = std::move(spans);
    return plan;
}

}  // namespace quillmere::testing
