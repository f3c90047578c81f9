/*
 * Maps conversation kinds to their stored text and their Japanese label. Reading goes through the
 * same `toRaw` that writing uses, so the two cannot drift apart.
 */
#include "QuillmereCore/Records/ConversationKind.hpp"

#include <array>

namespace quillmere {

namespace {

// `fromRaw` and `allCases` see only the kinds listed here, in this order.
constexpr std::array cases{ConversationKind::conversation, ConversationKind::meeting,
                           ConversationKind::voicememo};

}  // namespace

std::string_view toRaw(ConversationKind value) {
    switch (value) {
    case ConversationKind::conversation:
        return "conversation";
    case ConversationKind::meeting:
        return "meeting";
    case ConversationKind::voicememo:
        // Leaves the switch for the final return, which also covers values outside the enum.
        break;
    }
    return "voicememo";
}

template <> std::optional<ConversationKind> fromRaw<ConversationKind>(std::string_view raw) {
    for (ConversationKind value : cases) {
        // The match is exact: "Meeting" gives none.
        if (toRaw(value) == raw)
            return value;
    }
    return std::nullopt;
}

template <> std::span<const ConversationKind> allCases<ConversationKind>() { return cases; }

std::string_view label(ConversationKind value) {
    switch (value) {
    case ConversationKind::conversation:
        return "会話";
    case ConversationKind::meeting:
        return "会議";
    case ConversationKind::voicememo:
        break;
    }
    return "ボイスメモ";
}

}  // namespace quillmere
