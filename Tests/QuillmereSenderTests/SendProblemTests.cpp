/*
 * Checks which single sentence tells the user why sending is held up. Rules are tried in order: no
 * library, unreachable, changed key, pairing state, and last the cycle's own error. With none of
 * them, there is no problem to show.
 */
#include "QuillmereSender/SendProblem.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace quillmere;
using Pairing = Box::PairingStatus;

namespace {

const Card library = Card::make("0123456789abcdef", "書斎", "", Date(0));

SendState state(std::optional<Card> card, bool reachable, bool keyChanged, Pairing status,
                std::optional<std::string> error) {
    return {std::move(card), reachable, keyChanged, status, std::move(error)};
}

}  // namespace

TEST(SendProblemTests, TheFirstRuleThatAppliesNamesTheProblem) {
    struct Case {
        const char* name;
        SendState state;
        std::optional<std::string> expected;
    };
    // Several rows also meet a later rule, which is what proves the order. The first has a changed
    // key and an error besides the absent library, and the unreachable one has a changed key too.
    // The unregistered row carries an error text that must not appear.
    const Case cases[] = {
        {"no library, even with an error",
         state(std::nullopt, true, true, Pairing::approved, "タイムアウト"),
         "送り先の Quillmere がまだ登録されていません"},
        {"unreachable with the cycle's error",
         state(library, false, true, Pairing::approved, "タイムアウト"), "タイムアウト"},
        {"unreachable without an error",
         state(library, false, false, Pairing::approved, std::nullopt),
         "Quillmere の受け口につながりません"},
        {"key changed wins over the pairing state",
         state(library, true, true, Pairing::approved, "鍵の文"),
         "送り先「書斎」の鍵が登録したときと違うので、送るのを止めています"},
        {"not registered", state(library, true, false, Pairing::none, "無視される"),
         "「書斎」の Quillmere にまだ登録されていません"},
        {"waiting for approval", state(library, true, false, Pairing::requested, std::nullopt),
         "「書斎」の Quillmere で許可を待っています"},
        {"approved with the cycle's error",
         state(library, true, false, Pairing::approved, "HTTP 500"), "HTTP 500"},
        {"approved and no error", state(library, true, false, Pairing::approved, std::nullopt),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendProblem(c.state), c.expected);
    }
}
