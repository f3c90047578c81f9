#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Restricts conversations by start time, by the source of their first recording and by kind.
/// Every filter leaves out conversations in the trash.
struct SearchFilter {
    std::optional<Date> from;          // earliest start, inclusive
    std::optional<Date> to;            // latest start, exclusive
    std::set<std::string> sources;     // empty = any source
    std::set<ConversationKind> kinds;  // empty = any kind
    /// True when the filter must let nothing through, such as a scope whose allowed sources
    /// have no source in common with the filter's. An empty `sources` set means any source, so
    /// "no source" needs a flag of its own.
    bool matchesNothing = false;

    bool isEmpty() const {
        return !from && !to && sources.empty() && kinds.empty() && !matchesNothing;
    }
    bool operator==(const SearchFilter&) const = default;
};

}  // namespace quillmere

// Hashes agree with equality: equal filters hash alike.
template <> struct std::hash<quillmere::SearchFilter> {
    std::size_t operator()(const quillmere::SearchFilter& filter) const noexcept;
};
