/*
 * Pins the texts tied to four enumerations: their raw texts, which also serve as their JSON form,
 * and the Japanese labels of three of them. A shared template walks the cases of one enumeration,
 * sends them through raw text and JSON and back, and compares the collected texts with a fixed
 * list. Adding a case or changing a raw text fails here until that list follows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Records/Retention.hpp"
#include "QuillmereCore/Records/SourceKind.hpp"
#include "QuillmereCore/Records/Stage.hpp"

using namespace quillmere;

namespace {

// Every case survives the trip through its raw text, and the raw texts are the stored ones.
template <class E> void expectRawTexts(const std::vector<std::string>& expected) {
    // Collected in allCases order and compared as a whole, so order and count matter as well as
    // spelling.
    std::vector<std::string> raws;
    for (E value : allCases<E>()) {
        raws.emplace_back(toRaw(value));
        EXPECT_EQ(fromRaw<E>(toRaw(value)), value);
        Json json = value;
        EXPECT_EQ(json, Json(std::string(toRaw(value))));
        EXPECT_EQ(json.get<E>(), value);
    }
    EXPECT_EQ(raws, expected);
    // The two readers fail differently: fromRaw returns nullopt for an unknown text, while get
    // throws type_error, both for an unknown text and for a number.
    EXPECT_EQ(fromRaw<E>(""), std::nullopt);
    EXPECT_THROW(Json("nothing").get<E>(), Json::type_error);
    EXPECT_THROW(Json(3).get<E>(), Json::type_error);
}

}  // namespace

TEST(EnumerationsTests, RawTextsInDeclarationOrder) {
    expectRawTexts<SourceKind>({"file", "voicememo", "watch", "device"});
    expectRawTexts<ConversationKind>({"conversation", "meeting", "voicememo"});
    expectRawTexts<Stage>({"transcribe", "speakers", "summarize", "extra", "store", "done"});
    expectRawTexts<Retention>({"keep", "discard", "expire"});
}

TEST(EnumerationsTests, FromRawIsExactAndCaseSensitive) {
    EXPECT_EQ(fromRaw<ConversationKind>("meeting"), ConversationKind::meeting);
    EXPECT_EQ(fromRaw<ConversationKind>("Meeting"), std::nullopt);
    // The trailing space is enough to refuse the text: nothing is trimmed before matching.
    EXPECT_EQ(fromRaw<Stage>("done "), std::nullopt);
    EXPECT_EQ(fromRaw<Retention>("KEEP"), std::nullopt);
}

TEST(EnumerationsTests, Labels) {
    EXPECT_EQ(label(ConversationKind::conversation), "会話");
    EXPECT_EQ(label(ConversationKind::meeting), "会議");
    EXPECT_EQ(label(ConversationKind::voicememo), "ボイスメモ");
    EXPECT_EQ(label(Stage::transcribe), "文字起こし待ち");
    EXPECT_EQ(label(Stage::speakers), "話者の聞き分け待ち");
    EXPECT_EQ(label(Stage::summarize), "要約待ち");
    EXPECT_EQ(label(Stage::extra), "追加エンジン待ち");
    EXPECT_EQ(label(Stage::store), "音声の保管待ち");
    EXPECT_EQ(label(Stage::done), "完了");
    EXPECT_EQ(label(Retention::keep), "保存する");
    EXPECT_EQ(label(Retention::discard), "文字にしたらすぐ捨てる");
    EXPECT_EQ(label(Retention::expire), "期限が来たら捨てる");
    // id gives the raw text, so it stays the same when a label is reworded.
    EXPECT_EQ(id(Retention::expire), "expire");
    EXPECT_EQ(id(ConversationKind::meeting), "meeting");
}
