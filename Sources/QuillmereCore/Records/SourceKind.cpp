/*
 * Translates SourceKind to its stored text and back, with one case list serving both parsing and
 * enumeration.
 */
#include "QuillmereCore/Records/SourceKind.hpp"

#include <array>

namespace quillmere {

namespace {

// Parsing tries just these entries, so a kind missing here could be written by toRaw but not read
// back.
constexpr std::array cases{SourceKind::file, SourceKind::voicememo, SourceKind::watch,
                           SourceKind::device};

}  // namespace

std::string_view toRaw(SourceKind value) {
    switch (value) {
    case SourceKind::file:
        return "file";
    case SourceKind::voicememo:
        return "voicememo";
    case SourceKind::watch:
        return "watch";
    case SourceKind::device:
        break;
    }
    return "device";
}

template <> std::optional<SourceKind> fromRaw<SourceKind>(std::string_view raw) {
    for (SourceKind value : cases) {
        if (toRaw(value) == raw)
            return value;
    }
    // The comparison is exact, so "File" gives nothing.
    return std::nullopt;
}

template <> std::span<const SourceKind> allCases<SourceKind>() { return cases; }

}  // namespace quillmere
