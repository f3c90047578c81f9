/*
 * Maps Retention values to stored text and display text, and back. Parsing searches the case list
 * through toRaw, so both directions share one spelling.
 */
#include "QuillmereCore/Records/Retention.hpp"

#include <array>

namespace quillmere {

namespace {

// A new case must be added here too: fromRaw and allCases see only this list.
constexpr std::array cases{Retention::keep, Retention::discard, Retention::expire};

}  // namespace

std::string_view toRaw(Retention value) {
    switch (value) {
    case Retention::keep:
        return "keep";
    case Retention::discard:
        return "discard";
    case Retention::expire:
        break;
    }
    return "expire";
}

template <> std::optional<Retention> fromRaw<Retention>(std::string_view raw) {
    for (Retention value : cases) {
        if (toRaw(value) == raw)
            return value;
    }
    return std::nullopt;
}

// The span points at an array with static storage, so it stays valid after the call.
template <> std::span<const Retention> allCases<Retention>() { return cases; }

std::string_view label(Retention value) {
    switch (value) {
    case Retention::keep:
        return "保存する";
    case Retention::discard:
        return "文字にしたらすぐ捨てる";
    case Retention::expire:
        break;
    }
    return "期限が来たら捨てる";
}

}  // namespace quillmere
