/*
 * Maps each Period to its raw text and its Japanese label through one table, searched by value or
 * by raw text, and supplies the hash that lets a RowKey serve as the key of an unordered map.
 */
#include "QuillmereUI/Browser/BrowserRecords.hpp"

#include <array>

namespace quillmere {
namespace {

struct PeriodEntry {
    Period value;
    std::string_view raw;
    std::string_view label;
};

constexpr std::array<PeriodEntry, 5> periods{{
    {Period::all, "all", "すべて"},
    {Period::today, "today", "今日"},
    {Period::week, "week", "直近7日"},
    {Period::month, "month", "直近30日"},
    {Period::custom, "custom", "期間を指定"},
}};

// Repeats the periods of the table in the same order, because allCases hands out a span over bare
// values; a new period belongs in both arrays.
constexpr std::array<Period, 5> periodCases{Period::all, Period::today, Period::week, Period::month,
                                            Period::custom};

const PeriodEntry& entry(Period value) {
    for (const auto& e : periods)
        if (e.value == value)
            return e;
    // A value that the table lacks reads as `all`.
    return periods[0];
}

}  // namespace

std::string_view toRaw(Period value) { return entry(value).raw; }

// Matches exactly: "week" gives Period::week, "Week" gives nothing.
template <> std::optional<Period> fromRaw<Period>(std::string_view raw) {
    for (const auto& e : periods)
        if (e.raw == raw)
            return e.value;
    return std::nullopt;
}

template <> std::span<const Period> allCases<Period>() { return periodCases; }

std::string_view label(Period value) { return entry(value).label; }

}  // namespace quillmere

std::size_t std::hash<quillmere::RowKey>::operator()(const quillmere::RowKey& key) const noexcept {
    auto h = std::hash<std::string>{}(key.source);
    auto t = std::hash<double>{}(key.startedAt.secondsSince1970);
    // Mixes shifted copies of h into t, so the two hashes do not play equal parts and swapping
    // them gives a different result.
    return h ^ (t + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
