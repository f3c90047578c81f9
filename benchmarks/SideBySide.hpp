#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace quillmere::bench {

/// Several ways of doing the same work, timed side by side: each round runs every side once,
/// and the side that goes first moves on by one each round, so that neither the warm cache of
/// the side before nor a load that comes and goes on a busy machine favours one of them.
/// Ratios of medians taken in one run are the figures to compare.
class SideBySide {
public:
    /// Adds a side; its name prefixes its counters ("<name>_p50_ms").
    void add(std::string name, std::function<void()> work) {
        sides_.push_back({std::move(name), std::move(work), {}});
    }

    /// One round; returns the seconds the first side added took.
    double round() {
        const std::size_t n = sides_.size();
        double first = 0;
        for (std::size_t k = 0; k < n; ++k) {
            auto& side = sides_[(rounds_ + k) % n];
            const auto t0 = std::chrono::steady_clock::now();
            side.work();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
            side.seconds.push_back(took.count());
            if (&side == &sides_.front())
                first = took.count();
        }
        ++rounds_;
        return first;
    }

    /// The median seconds of a side.
    double median(std::size_t side) const { return percentile(sides_.at(side).seconds, 0.5); }
    double percentile(std::size_t side, double p) const {
        return percentile(sides_.at(side).seconds, p);
    }

    /// Each side's median (and 95th percentile) in milliseconds, and, when `againstLast`, every
    /// other side's median as a multiple of the last side's, the anchor ("<name>_in_<anchor>").
    void report(benchmark::State& state, bool againstLast = true) const {
        if (sides_.empty())
            return;
        const auto& anchor = sides_.back();
        const double anchorMedian = percentile(anchor.seconds, 0.5);
        for (std::size_t i = 0; i < sides_.size(); ++i) {
            const auto& side = sides_[i];
            state.counters[side.name + "_p50_ms"] = 1000 * percentile(side.seconds, 0.5);
            state.counters[side.name + "_p95_ms"] = 1000 * percentile(side.seconds, 0.95);
            if (againstLast && i + 1 < sides_.size() && anchorMedian > 0)
                state.counters[side.name + "_in_" + anchor.name] =
                    percentile(side.seconds, 0.5) / anchorMedian;
        }
        state.counters["rounds"] = static_cast<double>(rounds_);
    }

    /// Side `a`'s median as a multiple of side `b`'s, as the counter `name`.
    void ratio(benchmark::State& state, const std::string& name, std::size_t a,
               std::size_t b) const {
        const double below = median(b);
        state.counters[name] = below > 0 ? median(a) / below : 0;
    }

    static double percentile(std::vector<double> values, double p) {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
        return values[at];
    }

private:
    struct Side {
        std::string name;
        std::function<void()> work;
        std::vector<double> seconds;
    };
    std::vector<Side> sides_;
    std::size_t rounds_ = 0;
};

}  // namespace quillmere::bench
