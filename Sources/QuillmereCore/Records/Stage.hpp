#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// The processing stage a recording waits for (column `recordings.stage`); `done` when
/// finished. Each label but the last says the recording waits for that stage.
enum class Stage {
    transcribe,
    speakers,
    summarize,
    extra,
    store,
    done,
};

/// The raw text: the case's name ("transcribe", "speakers", "summarize", "extra", "store", "done").
std::string_view toRaw(Stage value);
template <> std::optional<Stage> fromRaw<Stage>(std::string_view raw);
template <> std::span<const Stage> allCases<Stage>();
/// The Japanese display text ("文字起こし待ち", "話者の聞き分け待ち", "要約待ち",
/// "追加エンジン待ち", "音声の保管待ち", "完了").
std::string_view label(Stage value);

inline void to_json(Json& json, Stage value) { writeRawJson(json, value); }
inline void from_json(const Json& json, Stage& value) { readRawJson(json, value); }

}  // namespace quillmere
