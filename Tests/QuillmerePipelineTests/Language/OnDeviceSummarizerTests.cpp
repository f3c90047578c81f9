#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"

#include <gtest/gtest.h>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipelineTests/Fakes/ScriptedLanguageModel.hpp"
#include "QuillmerePipelineTests/TextFixtures.hpp"

namespace quillmere {
namespace {

using testing::ScriptedLanguageModel;
using Kind = LanguageModelError::Kind;

using testing::repeated;

struct SummarizerTest : ::testing::Test {
    std::shared_ptr<ScriptedLanguageModel> model = std::make_shared<ScriptedLanguageModel>();
    OnDeviceSummarizer summarizer{model};
};

TEST_F(SummarizerTest, AvailabilityGivesTheReasonText) {
    using Reason = LanguageModel::UnavailableReason;
    struct Case {
        LanguageModel::Availability model;
        OnDeviceSummarizer::Availability expected;
    };
    const Case cases[] = {
        {LanguageModel::Availability::ready(), OnDeviceSummarizer::Availability::ready()},
        {LanguageModel::Availability::unavailable(Reason::deviceNotEligible),
         OnDeviceSummarizer::Availability::unavailable(
             "このコンピュータでは手元の言語モデルを使えません")},
        {LanguageModel::Availability::unavailable(Reason::notEnabled),
         OnDeviceSummarizer::Availability::unavailable(
             "手元の言語モデルが設定されていません（データのフォルダの language-model.json "
             "にサーバーのアドレスを書いてください）")},
        {LanguageModel::Availability::unavailable(Reason::modelNotReady),
         OnDeviceSummarizer::Availability::unavailable(
             "手元の言語モデルを準備中です。しばらく待ってから試してください")},
        {LanguageModel::Availability::unavailable(Reason::other),
         OnDeviceSummarizer::Availability::unavailable("手元の言語モデルを使えません")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.reason);
        model->setAvailability(c.model);
        EXPECT_EQ(summarizer.availability(), c.expected);
    }
    EXPECT_TRUE(model->requests().empty());
}

TEST(OnDeviceSummarizerChunksTests, CutsAtLineFeedsIntoPiecesOfAtMostSize) {
    struct Case {
        std::string name;
        std::string text;
        std::int64_t size;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", 10, {}},
        {"only line feeds", "\n\n\n", 10, {}},
        {"two lines fit, the third not", "aaaa\nbbbb\ncccc", 10, {"aaaa\nbbbb", "cccc"}},
        {"a long line is cut, its tail starts the next piece",
         "0123456789abcdefghijklmno\nxyz",
         10,
         {"0123456789", "abcdefghij", "klmno\nxyz"}},
        {"a line of exactly size stays whole", "0123456789\nab", 10, {"0123456789", "ab"}},
        {"empty lines are dropped", "ab\n\n\ncd", 10, {"ab\ncd"}},
        {"a carriage return and line feed is one character", "ab\r\ncd\nef", 10, {"ab\r\ncd\nef"}},
        {"characters are grapheme clusters",
         "か\u3099か\u3099か\u3099\nあ",
         5,
         {"か\u3099か\u3099か\u3099\nあ"}},
        {"a long line after a piece closes it first",
         "ab\n" + repeated("x", 12),
         5,
         {"ab", "xxxxx", "xxxxx", "xx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OnDeviceSummarizer::chunks(c.text, c.size), c.expected);
    }
}

TEST_F(SummarizerTest, AskRetriesAnOverlongPromptOnceWithTwoThirds) {
    struct Case {
        std::size_t length;
        std::vector<ScriptedLanguageModel::Reply> replies;
        std::optional<Kind> failure;  // absent: the answer "答え" arrives
        std::vector<std::size_t> sentLengths;
    };
    const LanguageModelError context(Kind::contextWindowExceeded);
    const LanguageModelError server(Kind::server);
    const std::vector<Case> cases = {
        {801, {context, std::string("答え")}, std::nullopt, {801, 534}},
        {800, {context}, Kind::contextWindowExceeded, {800}},
        {801, {context, server}, Kind::server, {801, 534}},
        {801, {context, context}, Kind::contextWindowExceeded, {801, 534}},
        {2000, {server}, Kind::server, {2000}},
        {10, {std::string("答え")}, std::nullopt, {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        model = std::make_shared<ScriptedLanguageModel>();
        OnDeviceSummarizer s(model);
        for (const auto& reply : c.replies) {
            if (auto* e = std::get_if<LanguageModelError>(&reply))
                model->fail(*e);
            else
                model->answer(std::get<std::string>(reply));
        }
        // The request comes first; the cut loses the end.
        const auto prompt = "依頼" + repeated("字", c.length - 2);
        if (c.failure) {
            try {
                s.ask(prompt, "指示");
                ADD_FAILURE() << "no failure";
            } catch (const LanguageModelError& e) {
                EXPECT_EQ(e.kind(), *c.failure);
            }
        } else {
            EXPECT_EQ(s.ask(prompt, "指示"), "答え");
        }
        const auto requests = model->requests();
        ASSERT_EQ(requests.size(), c.sentLengths.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(text::graphemeCount(requests[i].prompt), c.sentLengths[i]);
            EXPECT_TRUE(requests[i].prompt.starts_with("依頼"));
            EXPECT_EQ(requests[i].session, static_cast<int>(i));  // a new session each time
            EXPECT_EQ(requests[i].instructions, "指示");
            EXPECT_FALSE(requests[i].schema);
            EXPECT_EQ(requests[i].options, GenerationOptions{});
        }
    }
}

TEST_F(SummarizerTest, CondenseLeavesShortTextAlone) {
    const auto exact = repeated("あ", 2200);
    EXPECT_EQ(summarizer.condense(exact, OnDeviceSummarizer::importantFocus), exact);
    EXPECT_TRUE(model->requests().empty());

    model->setResponder([](const auto&) { return std::string("短い"); });
    EXPECT_EQ(summarizer.condense(exact + "い", OnDeviceSummarizer::importantFocus), "短い\n短い");
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);  // 2201 characters on one line: pieces of 2200 and 1
    EXPECT_EQ(requests[0].prompt,
              OnDeviceSummarizer::condensingRequest(OnDeviceSummarizer::importantFocus) + exact);
    EXPECT_EQ(requests[1].prompt,
              OnDeviceSummarizer::condensingRequest(OnDeviceSummarizer::importantFocus) + "い");
    EXPECT_EQ(requests[0].instructions, OnDeviceSummarizer::summarizingInstructions);
}

TEST_F(SummarizerTest, CondenseRunsAtMostFourPassesThenCuts) {
    // Each answer names the pass it belongs to: a fifth pass would answer "P5".
    model->setResponder([](const ScriptedLanguageModel::Request& r) {
        int pass = 1;
        for (int k = 1; k <= 5; ++k)
            if (r.prompt.find("P" + std::to_string(k)) != std::string::npos)
                pass = k + 1;
        return ScriptedLanguageModel::Reply(repeated("P" + std::to_string(pass), 7));
    });
    OnDeviceSummarizer small(model, 10);
    const auto result = small.condense("あいうえおかき\nくけこさしすせ\nそたちつてとな", "焦点");
    EXPECT_EQ(result, "P4P4P4P4P4");
    for (const auto& prompt : model->prompts())
        EXPECT_EQ(prompt.find("P4"), std::string::npos) << prompt;
}

TEST_F(SummarizerTest, CondenseDropsFailedPieces) {
    struct Case {
        std::vector<ScriptedLanguageModel::Reply> replies;
        std::string expected;
    };
    const LanguageModelError failure(Kind::server);
    const std::vector<Case> cases = {
        {{std::string(" A \n"), failure, std::string("C")}, "A\nC"},
        {{failure, failure, failure}, ""},
        {{std::string("  "), std::string("B"), failure}, "\nB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        model = std::make_shared<ScriptedLanguageModel>();
        for (const auto& reply : c.replies) {
            if (auto* e = std::get_if<LanguageModelError>(&reply))
                model->fail(*e);
            else
                model->answer(std::get<std::string>(reply));
        }
        OnDeviceSummarizer small(model, 10);
        EXPECT_EQ(small.condense("あいうえおかき\nくけこさしすせ\nそたちつてとな", "焦点"),
                  c.expected);
        EXPECT_EQ(model->requests().size(), 3u);
    }
}

TEST_F(SummarizerTest, DigestOfAShortTranscriptMakesNoRequest) {
    EXPECT_EQ(summarizer.digest({"0123456789", "abcdefgh"}), std::nullopt);  // 19 characters
    EXPECT_EQ(summarizer.digest({}), std::nullopt);
    EXPECT_TRUE(model->requests().empty());
}

TEST_F(SummarizerTest, DigestAsksWithTheTranscriptLast) {
    model->answer("題名: 週次定例\n要約:\n- 予算を決めた");
    const auto digest = summarizer.digest({"0123456789", "abcdefghi"});  // 20 characters
    EXPECT_EQ(digest, (OnDeviceSummarizer::Digest{"週次定例", "- 予算を決めた"}));
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prompt, OnDeviceSummarizer::digestRequest + "0123456789\nabcdefghi");
    EXPECT_EQ(requests[0].instructions, OnDeviceSummarizer::digestInstructions);
}

TEST_F(SummarizerTest, DigestCondensesALongTranscriptFirst) {
    model->setResponder([](const ScriptedLanguageModel::Request& r) {
        if (r.instructions == OnDeviceSummarizer::digestInstructions)
            return ScriptedLanguageModel::Reply(std::string("題名: 長い会議"));
        return ScriptedLanguageModel::Reply(std::string("- 要点"));
    });
    const std::vector<std::string> lines(3, repeated("話", 1000));
    EXPECT_EQ(summarizer.digest(lines), (OnDeviceSummarizer::Digest{"長い会議", ""}));
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 3u);  // two pieces, then the digest
    EXPECT_EQ(requests[2].prompt, OnDeviceSummarizer::digestRequest + "- 要点\n- 要点");
}

TEST_F(SummarizerTest, DigestPassesAFailedRequestOn) {
    model->fail(LanguageModelError(Kind::unreachable));
    try {
        summarizer.digest({repeated("あ", 30)});
        ADD_FAILURE() << "no failure";
    } catch (const LanguageModelError& e) {
        EXPECT_EQ(e.kind(), Kind::unreachable);
    }
}

TEST(OnDeviceSummarizerParseDigestTests, ReadsTitleAndSummary) {
    using Digest = OnDeviceSummarizer::Digest;
    struct Case {
        std::string name;
        std::string answer;
        std::optional<Digest> expected;
    };
    const std::string long45 = repeated("長", 45);
    const std::vector<Case> cases = {
        {"labels and bullets", "題名：週次定例\n要約:\n- 予算を決めた\n- 次回は月曜",
         Digest{"週次定例", "- 予算を決めた\n- 次回は月曜"}},
        {"heading marks and corner brackets, no summary label",
         "## 題名: 「新製品の相談」\n- 価格を決めた\n- 発売は春",
         Digest{"新製品の相談", "- 価格を決めた\n- 発売は春"}},
        {"a line before the title is ignored", "はい、まとめます。\n題名: 定例\n- 要点",
         Digest{"定例", "- 要点"}},
        {"summary label with text gives the fallback title",
         "要約: 来週の予定を確認し、担当を決めた長い一文です。",
         Digest{"来週の予定を確認し、担当を決めた長い一文",
                "来週の予定を確認し、担当を決めた長い一文です。"}},
        {"fallback title loses its bullet mark", "要約:\n- ・箇条の要点",
         Digest{"箇条の要点", "- ・箇条の要点"}},
        {"title cut to 40 characters", "題名: " + long45, Digest{repeated("長", 40), ""}},
        {"a label inside the line is an ordinary line", "題名: 本題\nここで題名: 別\n",
         Digest{"本題", "ここで題名: 別"}},
        {"a later title replaces the earlier", "題名: 一\n題名: 二\n要約: 三", Digest{"二", "三"}},
        {"empty answer", "", std::nullopt},
        {"no label", "会議の内容でした\n- 点", std::nullopt},
        {"empty title and summary", "題名: 「」\n要約:", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OnDeviceSummarizer::parseDigest(c.answer), c.expected);
    }
}

}  // namespace
}  // namespace quillmere
