/*
 * Widens each speech segment over the sounding frames beside it, then merges neighbouring segments
 * of one speaker. Both steps use one loudness threshold, derived from the recording's own levels
 * and the caller's `quietest`. Segments must be in time order, since each is bounded by the one
 * before and after it, and widening comes first so that the gaps judged for merging are those that
 * remain.
 */
#include "QuillmerePipeline/Speakers/SegmentReach.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "QuillmerePipeline/Speakers/Framing.hpp"
#include "QuillmerePipeline/Speakers/Levels.hpp"

namespace quillmere::diarization {

void reachSound(std::vector<DiarizationEngine::Segment>& segments,
                const std::vector<std::uint8_t>& levels, float quietest,
                const ClassicDiarizer::Options& options) {
    if (segments.empty() || levels.empty())
        return;
    // A copy, because `nth_element` reorders it while the frames are still needed in time order.
    // The level a fifth of the way up stands for the pauses.
    auto sorted = levels;
    const auto pause = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 5);
    std::nth_element(sorted.begin(), pause, sorted.end());
    // Levels are natural logarithms of power, so decibels are scaled by ln(10) / 10: 10 dB adds
    // about 2.3.
    const float floor =
        Levels::value(*pause) + static_cast<float>(options.soundDecibels * std::log(10.0) / 10);
    const float least = std::max(floor, quietest);
    auto sounds = [&](std::int64_t f) {
        return f >= 0 && f < static_cast<std::int64_t>(levels.size()) &&
               Levels::value(levels[static_cast<std::size_t>(f)]) >= least;
    };
    const auto reach = std::llround(options.extendSeconds * framesPerSecond);
    const auto total = static_cast<std::int64_t>(levels.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto& s = segments[i];
        // The previous segment has already been widened and the next has not, so sound between two
        // segments goes to the earlier one first, and they cannot grow into each other.
        const std::int64_t before = i > 0 ? std::llround(segments[i - 1].end * framesPerSecond) : 0;
        const std::int64_t after =
            i + 1 < segments.size() ? std::llround(segments[i + 1].start * framesPerSecond) : total;
        auto first = std::llround(s.start * framesPerSecond);
        auto last = std::llround(s.end * framesPerSecond);
        // `first` is the segment's first frame and `last` is one past its end, so the frames
        // tested are `first - 1` and `last`.
        for (std::int64_t n = 0; n < reach && first > before && sounds(first - 1); ++n)
            --first;
        for (std::int64_t n = 0; n < reach && last < after && sounds(last); ++n)
            ++last;
        // Rounding to frames can land inside the segment; taking the outer time keeps it from
        // shrinking.
        s.start =
            std::min(s.start, static_cast<float>(static_cast<double>(first) / framesPerSecond));
        s.end = std::max(s.end, static_cast<float>(static_cast<double>(last) / framesPerSecond));
    }
    const auto join = static_cast<float>(options.joinSeconds);
    // A gap of one speaker's that holds no pause (its level, a tenth of a second at a time,
    // never stays down at the recording's pauses for as long as `joinSeconds`) is speech the
    // detector lost to the noise, inside one turn.
    const auto pauseFrames = std::llround(options.joinSeconds * framesPerSecond);
    auto holdsPause = [&](std::int64_t from, std::int64_t to) {
        constexpr std::int64_t smoothing = 10;
        std::int64_t quiet = 0;
        for (std::int64_t f = from; f < to; ++f) {
            double sum = 0;
            std::int64_t n = 0;
            for (auto g = std::max<std::int64_t>(f - smoothing / 2, 0);
                 g < std::min<std::int64_t>(f + smoothing / 2, total); ++g, ++n)
                sum += Levels::value(levels[static_cast<std::size_t>(g)]);
            // One smoothed frame at or above the threshold restarts the count, so only an unbroken
            // quiet run makes a pause.
            quiet = n > 0 && sum / static_cast<double>(n) < least ? quiet + 1 : 0;
            if (quiet >= pauseFrames)
                return true;
        }
        return false;
    };
    const auto fill = static_cast<float>(options.fillSeconds);
    std::size_t kept = 0;
    // Merges in place: `kept` is the last segment written and never passes `i`. Overlapping
    // segments of one speaker have a negative gap and join, and the later end is taken in case one
    // lies inside the other.
    for (std::size_t i = 1; i < segments.size(); ++i) {
        auto& previous = segments[kept];
        const float gap = segments[i].start - previous.end;
        if (segments[i].speaker == previous.speaker &&
            (gap < join ||
             (gap < fill && !holdsPause(std::llround(previous.end * framesPerSecond),
                                        std::llround(segments[i].start * framesPerSecond)))))
            previous.end = std::max(previous.end, segments[i].end);
        else
            segments[++kept] = segments[i];
    }
    segments.resize(kept + 1);
}

}  // namespace quillmere::diarization
