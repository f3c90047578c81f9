#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// What happens to a recording's audio after processing (column `recordings.retention`
/// and the retention setting).
enum class Retention {
    keep,     // keep the audio
    discard,  // discard it as soon as it has been transcribed
    expire,   // discard it when its time is up
};

/// The raw text: the case's name ("keep", "discard", "expire").
std::string_view toRaw(Retention value);
template <> std::optional<Retention> fromRaw<Retention>(std::string_view raw);
template <> std::span<const Retention> allCases<Retention>();
/// The Japanese display text ("保存する", "文字にしたらすぐ捨てる", "期限が来たら捨てる").
std::string_view label(Retention value);
/// Identifies entries of pickers and lists: the raw text.
inline std::string_view id(Retention value) { return toRaw(value); }

inline void to_json(Json& json, Retention value) { writeRawJson(json, value); }
inline void from_json(const Json& json, Retention& value) { readRawJson(json, value); }

}  // namespace quillmere
