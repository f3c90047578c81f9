/*
 * Checks which name cards the recorder accepts for pairing by breaking one field at a time of a
 * freshly made identity's card. Each changed card goes through `PairingCandidate::problem`, where
 * no value means accepted and a text names the reason for refusal, so the test fixes both the
 * verdict and the exact wording.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereRecorder/PairingCandidate.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"

namespace quillmere {
namespace {

TEST(PairingCandidateTests, OnlyAPairableCardWithABoundedNameIsTaken) {
    const Card good = Identity::make("書斎の Mac").card();
    // Works on a copy, so `good` stays intact and a case differs from it in one field only. The
    // key cases can therefore expect `good.id` in their message.
    const auto with = [&](auto change) {
        Card card = good;
        change(card);
        return card;
    };
    struct Case {
        std::string what;
        Card card;
        std::optional<std::string> problem;
    };
    // The capitals and path ids are both 16 characters long ("../../" is 6, plus 10 digits), so
    // they fail on their characters and not on their length. The two names of a's sit on either
    // side of the bound: `maxNameBytes` passes, one more fails.
    const Case cases[] = {
        {"a library's own card", good, std::nullopt},
        {"name of exactly the bound",
         with([](Card& c) { c.name = std::string(PairingCandidate::maxNameBytes, 'a'); }),
         std::nullopt},
        {"id of 15 digits", with([](Card& c) { c.id.pop_back(); }), "名刺の ID が正しくありません"},
        {"id in capitals", with([](Card& c) { c.id = "0123456789ABCDEF"; }),
         "名刺の ID が正しくありません"},
        {"id with a path", with([](Card& c) { c.id = "../../0123456789"; }),
         "名刺の ID が正しくありません"},
        {"key of 31 bytes",
         with([](Card& c) { c.publicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="; }),
         "名刺の公開鍵が読めません: " + good.id},
        {"key that is not Base64", with([](Card& c) { c.publicKey = "not a key"; }),
         "名刺の公開鍵が読めません: " + good.id},
        {"all-zero key of low order",
         with([](Card& c) { c.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }),
         "名刺の公開鍵が読めません: " + good.id},
        {"blank name", with([](Card& c) { c.name = " 　"; }), "名刺に名前がありません"},
        {"name over the bound",
         with([](Card& c) { c.name = std::string(PairingCandidate::maxNameBytes + 1, 'a'); }),
         "名刺の名前が長すぎます"},
        {"name with a line break", with([](Card& c) { c.name = "Mac\n確認コード 000 000"; }),
         "名刺の名前に使えない文字があります"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PairingCandidate::problem(c.card), c.problem);
    }
}

}  // namespace
}  // namespace quillmere
