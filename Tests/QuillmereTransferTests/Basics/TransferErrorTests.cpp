/*
 * Checks the exact text of each TransferError built here by its factory functions, and that a
 * rejection keeps its status and message as separate values.
 */
#include "QuillmereTransfer/Basics/TransferError.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(TransferErrorTests, DescribesEveryCase) {
    const std::pair<TransferError, std::string> cases[] = {
        {TransferError::badCard("c1"), "名刺の公開鍵が読めません: c1"},
        {TransferError::badKeyFile("/k/s.json"), "鍵のファイルが読めません: /k/s.json"},
        {TransferError::badEnvelope("短すぎます"), "封筒が読めません（短すぎます）"},
        {TransferError::unknownSender("ab12"), "登録されていない送り手です: ab12"},
        {TransferError::unreachable("timeout"), "本体の受け口につながりません（timeout）"},
        {TransferError::rejected(403, "x"), "本体の受け口が受け付けませんでした（403・x）"},
        {TransferError::notForMe(), "この機器宛ての封筒ではありません"},
        {TransferError::noBox(),
         "受け渡しの箱がありません（環境変数 QUILLMERE_BOX で選んだフォルダか、データのフォルダの"
         "中の box が消えています）"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error.description(), text);
        // what() has to give the same text as description(), so code that catches only
        // std::exception still shows the full message.
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

// The expected text below is split after its escaped bytes because a hex escape takes in all the
// hex digits that follow: joined up, \x88 and 429 would be read as one escape.
TEST(TransferErrorTests, RejectedKeepsStatusAndMessage) {
    const auto error = TransferError::rejected(429, "申し込みが多すぎます");
    EXPECT_EQ(error.kind(), TransferError::Kind::rejected);
    EXPECT_EQ(error.status(), 429);
    EXPECT_EQ(error.text(), "申し込みが多すぎます");
    // Full-width brackets and the katakana middle dot.
    EXPECT_EQ(error.description(), "本体の受け口が受け付けませんでした\xEF\xBC\x88"
                                   "429\xE3\x83\xBB"
                                   "申し込みが多すぎます\xEF\xBC\x89");
}

}  // namespace
}  // namespace quillmere
