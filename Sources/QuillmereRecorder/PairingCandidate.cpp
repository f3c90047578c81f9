/*
 * Checks a card field by field and returns the first failure as a sentence, so a card with several
 * faults reports only one.
 */
#include "QuillmereRecorder/PairingCandidate.hpp"

#include <algorithm>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

std::optional<std::string> PairingCandidate::problem(const Card& card) {
    if (!Card::isID(card.id))
        return "名刺の ID が正しくありません";
    if (!card.hasUsableKey())
        return "名刺の公開鍵が読めません: " + card.id;
    if (text::isBlank(card.name))
        return "名刺に名前がありません";
    if (card.name.size() > maxNameBytes)
        return "名刺の名前が長すぎます";
    const bool control = std::any_of(card.name.begin(), card.name.end(), [](char c) {
        // Without the cast, UTF-8 bytes from 0x80 up could be negative as `char` and count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (control)
        return "名刺の名前に使えない文字があります";
    return std::nullopt;
}

}  // namespace quillmere
