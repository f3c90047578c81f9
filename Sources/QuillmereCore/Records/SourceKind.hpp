#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// Where a recording came from (column `recordings.source_kind`).
enum class SourceKind {
    file,       // an audio file that was imported
    voicememo,  // a recording of the system's voice memos
    watch,      // a file from a watched folder
    device,     // audio received from a sender device
};

/// The raw text: the case's name ("file", "voicememo", "watch", "device").
std::string_view toRaw(SourceKind value);
template <> std::optional<SourceKind> fromRaw<SourceKind>(std::string_view raw);
template <> std::span<const SourceKind> allCases<SourceKind>();

inline void to_json(Json& json, SourceKind value) { writeRawJson(json, value); }
inline void from_json(const Json& json, SourceKind& value) { readRawJson(json, value); }

}  // namespace quillmere
