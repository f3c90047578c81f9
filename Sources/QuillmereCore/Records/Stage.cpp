/*
 * Gives each processing stage its stored name and its display label, and finds a stage from its
 * stored name. The parser walks the case list and asks toRaw for each name, so names are spelled
 * in one place.
 */
#include "QuillmereCore/Records/Stage.hpp"

#include <array>

namespace quillmere {

namespace {

// Listed in the enum's order, which is also the order allCases hands out. A stage missing here
// would not be parsed.
constexpr std::array cases{Stage::transcribe, Stage::speakers, Stage::summarize,
                           Stage::extra,      Stage::store,    Stage::done};

}  // namespace

std::string_view toRaw(Stage value) {
    switch (value) {
    case Stage::transcribe:
        return "transcribe";
    case Stage::speakers:
        return "speakers";
    case Stage::summarize:
        return "summarize";
    case Stage::extra:
        return "extra";
    case Stage::store:
        return "store";
    // `done` leaves the switch for the final return, which also gives values outside the enum a
    // result.
    case Stage::done:
        break;
    }
    return "done";
}

template <> std::optional<Stage> fromRaw<Stage>(std::string_view raw) {
    for (Stage value : cases) {
        if (toRaw(value) == raw)
            return value;
    }
    return std::nullopt;
}

template <> std::span<const Stage> allCases<Stage>() { return cases; }

std::string_view label(Stage value) {
    switch (value) {
    case Stage::transcribe:
        return "文字起こし待ち";
    case Stage::speakers:
        return "話者の聞き分け待ち";
    case Stage::summarize:
        return "要約待ち";
    case Stage::extra:
        return "追加エンジン待ち";
    case Stage::store:
        return "音声の保管待ち";
    case Stage::done:
        break;
    }
    return "完了";
}

}  // namespace quillmere
