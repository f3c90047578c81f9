#include <gtest/gtest.h>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipelineTests/Fakes/ScriptedLanguageModel.hpp"
#include "QuillmerePipelineTests/TextFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

using testing::ScriptedLanguageModel;
using Kind = LanguageModelError::Kind;
using MinutesComposer::Part;
using MinutesComposer::PartNotes;
using MinutesComposer::PartWithNotes;

using testing::repeated;

PartNotes notesTitled(const std::string& title) {
    PartNotes notes;
    notes.topics = {{"0:00", title, title + "について話した"}};
    return notes;
}

// Three segments of 1500 characters each: every line makes a part of its own.
struct MinutesTest : ::testing::Test {
    std::shared_ptr<ScriptedLanguageModel> model = std::make_shared<ScriptedLanguageModel>();
    OnDeviceSummarizer summarizer{model};
    const std::vector<SegmentDraft> segments = {
        {0, 10, repeated("一", 1500), "A"},
        {60, 70, repeated("二", 1500), "B"},
        {120, 130, repeated("三", 1500), "A"},
    };
    std::vector<double> progress;

    OnDeviceSummarizer::Progress recorder() {
        return [this](double f) { progress.push_back(f); };
    }
    std::vector<Part> parts() const { return MinutesComposer::parts(segments, 2200); }
};

TEST_F(MinutesTest, NoPartsMeansNoRequestAndNoProgress) {
    EXPECT_EQ(summarizer.minutes({{0, 1, "  "}, {1, 2, "\n"}}, recorder()), "");
    EXPECT_EQ(summarizer.minutes({}, recorder()), "");
    EXPECT_TRUE(model->requests().empty());
    EXPECT_TRUE(progress.empty());
}

TEST_F(MinutesTest, EveryPartGuidedThenOverview) {
    const auto p = parts();
    ASSERT_EQ(p.size(), 3u);
    const std::vector<PartWithNotes> expected = {
        {p[0], notesTitled("予算")}, {p[1], notesTitled("日程")}, {p[2], notesTitled("人員")}};
    for (const auto& pair : expected)
        model->answer(pair.notes.toJson().dump());
    model->answer("  全体の概要です。\n");

    const auto minutes = summarizer.minutes(segments, recorder());

    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(minutes, MinutesComposer::markdown("全体の概要です。", expected));
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].prompt, OnDeviceSummarizer::notesRequest + p[i].text);
        EXPECT_EQ(requests[i].instructions, OnDeviceSummarizer::minutesInstructions);
        ASSERT_TRUE(requests[i].schema);
        EXPECT_EQ(requests[i].schema->jsonSchema(), OnDeviceSummarizer::partSchema().jsonSchema());
        EXPECT_TRUE(requests[i].includeSchemaInPrompt);
        EXPECT_EQ(requests[i].options.temperature, 0.2);
        EXPECT_EQ(requests[i].session, static_cast<int>(i));
    }
    EXPECT_EQ(requests[3].prompt,
              OnDeviceSummarizer::overviewRequest + MinutesComposer::overviewInput(expected));
    EXPECT_EQ(requests[3].instructions, OnDeviceSummarizer::minutesInstructions);
    EXPECT_FALSE(requests[3].schema);
    EXPECT_EQ(requests[3].options, GenerationOptions{});
}

TEST_F(MinutesTest, AFailedGuidedPartFallsBackToAPlainSummary) {
    struct Case {
        std::string name;
        ScriptedLanguageModel::Reply guided;  // of the second part
        std::string plainAnswer;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"failed request, two bullet kinds", LanguageModelError(Kind::server),
         "- 一つ目の点\n・二つ目の点\n", "一つ目の点 二つ目の点"},
        {"notes that do not read", std::string(R"({"topics": "x"})"), "• 点\n\n  - 次 ", "点 次"},
        {"only bullet marks", LanguageModelError(Kind::invalidAnswer), "-\n・\n • \n", ""},
        {"a carriage return and line feed stays inside one line", LanguageModelError(Kind::server),
         "- 前\r\n- 後", "前\r - 後"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model = std::make_shared<ScriptedLanguageModel>();
        OnDeviceSummarizer s(model);
        progress.clear();
        const auto p = parts();
        model->answer(notesTitled("予算").toJson().dump());
        if (auto* e = std::get_if<LanguageModelError>(&c.guided))
            model->fail(*e);
        else
            model->answer(std::get<std::string>(c.guided));
        model->answer(c.plainAnswer);
        model->answer(notesTitled("人員").toJson().dump());
        model->answer("概要");

        const auto minutes = s.minutes(segments, recorder());

        PartNotes fallback;
        fallback.topics = {{std::nullopt, "（この部分のまとめ）", c.body}};
        EXPECT_EQ(minutes, MinutesComposer::markdown(
                               "概要", {{quillmere::testing::item(p, 0), notesTitled("予算")},
                                        {quillmere::testing::item(p, 1), fallback},
                                        {quillmere::testing::item(p, 2), notesTitled("人員")}}));
        EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
        const auto requests = model->requests();
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(requests[2].prompt,
                  OnDeviceSummarizer::condensingRequest(OnDeviceSummarizer::minutesFocus) +
                      quillmere::testing::item(p, 1).text);
        EXPECT_EQ(requests[2].instructions, OnDeviceSummarizer::minutesInstructions);
        EXPECT_FALSE(requests[2].schema);
    }
}

TEST_F(MinutesTest, APartFailingBothWaysIsLeftOut) {
    const auto p = parts();
    model->fail(LanguageModelError(Kind::server, "guided"));
    model->fail(LanguageModelError(Kind::server, "plain"));
    model->answer(notesTitled("日程").toJson().dump());
    model->answer(notesTitled("人員").toJson().dump());
    model->answer("概要");
    EXPECT_EQ(
        summarizer.minutes(segments),
        MinutesComposer::markdown("概要", {{quillmere::testing::item(p, 1), notesTitled("日程")},
                                           {quillmere::testing::item(p, 2), notesTitled("人員")}}));
}

TEST_F(MinutesTest, NoNotesAtAllFailsWithTheFirstGuidedFailure) {
    model->fail(LanguageModelError(Kind::invalidAnswer, "first guided"));
    model->fail(LanguageModelError(Kind::server, "first plain"));
    model->fail(LanguageModelError(Kind::unreachable, "second guided"));
    model->fail(LanguageModelError(Kind::server, "second plain"));
    model->fail(LanguageModelError(Kind::contextWindowExceeded, "third guided"));
    model->fail(LanguageModelError(Kind::server, "third plain"));
    try {
        summarizer.minutes(segments, recorder());
        ADD_FAILURE() << "no failure";
    } catch (const LanguageModelError& e) {
        EXPECT_EQ(e.kind(), Kind::invalidAnswer);
        EXPECT_EQ(e.detail(), "first guided");
    }
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75}));
    EXPECT_EQ(model->requests().size(), 6u);  // no overview request
}

TEST_F(MinutesTest, AFailedOverviewLeavesTheMinutesWithoutOne) {
    const auto p = parts();
    for (const char* title : {"予算", "日程", "人員"})
        model->answer(notesTitled(title).toJson().dump());
    model->fail(LanguageModelError(Kind::server));
    const auto minutes = summarizer.minutes(segments, recorder());
    EXPECT_EQ(minutes, MinutesComposer::markdown(
                           std::nullopt, {{quillmere::testing::item(p, 0), notesTitled("予算")},
                                          {quillmere::testing::item(p, 1), notesTitled("日程")},
                                          {quillmere::testing::item(p, 2), notesTitled("人員")}}));
    EXPECT_TRUE(minutes.starts_with("## 話題\n"));
    EXPECT_EQ(quillmere::testing::lastItem(progress), 1.0);
}

TEST_F(MinutesTest, OverviewCondensesLongInputAndSkipsEmptyInput) {
    EXPECT_EQ(summarizer.overview(""), "");
    EXPECT_TRUE(model->requests().empty());

    model->setResponder([](const ScriptedLanguageModel::Request& r) {
        if (r.prompt.starts_with(OnDeviceSummarizer::overviewRequest))
            return ScriptedLanguageModel::Reply(std::string(" 概要。 "));
        return ScriptedLanguageModel::Reply(std::string("要点"));
    });
    OnDeviceSummarizer full(model);
    const auto input = repeated("- 話題: 中身\n", 400);  // 3600 characters
    EXPECT_EQ(full.overview(input), "概要。");
    const auto requests = model->requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].prompt.find(
                  OnDeviceSummarizer::condensingRequest(OnDeviceSummarizer::importantFocus)),
              0u);
    EXPECT_EQ(requests.back().prompt.substr(0, OnDeviceSummarizer::overviewRequest.size()),
              OnDeviceSummarizer::overviewRequest);
    EXPECT_FALSE(requests.back().prompt.ends_with("中身\n"));
}

TEST(MinutesPartSchemaTests, BoundsAndRequiredPropertiesFollowTheNotes) {
    const auto schema = OnDeviceSummarizer::partSchema().jsonSchema();
    EXPECT_EQ(schema["title"], "PartNotes");
    EXPECT_EQ(schema["required"],
              nlohmann::ordered_json::array({"topics", "decisions", "todos", "next"}));
    const auto& p = schema["properties"];
    EXPECT_EQ(p["topics"]["minItems"], 1);
    EXPECT_EQ(p["topics"]["maxItems"], 2);
    EXPECT_FALSE(p["decisions"].contains("minItems"));
    EXPECT_EQ(p["decisions"]["maxItems"], 3);
    EXPECT_EQ(p["todos"]["maxItems"], 3);
    EXPECT_EQ(p["next"]["maxItems"], 2);
    EXPECT_EQ(p["topics"]["items"]["required"],
              nlohmann::ordered_json::array({"time", "title", "body"}));
    EXPECT_EQ(p["todos"]["items"]["required"],
              nlohmann::ordered_json::array({"time", "task", "owner", "due"}));
    const auto& shared = p["decisions"]["items"]["properties"]["time"]["description"];
    EXPECT_EQ(p["todos"]["items"]["properties"]["time"]["description"], shared);
    EXPECT_EQ(p["next"]["items"]["properties"]["time"]["description"], shared);
    EXPECT_NE(p["topics"]["items"]["properties"]["time"]["description"], shared);
    for (auto it = p.begin(); it != p.end(); ++it)
        EXPECT_TRUE(it->contains("description")) << it.key();
}

TEST(MinutesPartSchemaTests, ValidationEnforcesBoundsTypesAndKeys) {
    const auto topic = Json{{"time", "0:10"}, {"title", "t"}, {"body", "b"}};
    auto notes = [&](Json topics) {
        return Json{{"topics", std::move(topics)},
                    {"decisions", Json::array()},
                    {"todos", Json::array()},
                    {"next", Json::array()}};
    };
    struct Case {
        std::string name;
        Json value;
        bool fits;
    };
    auto missingKey = notes(Json::array({topic}));
    missingKey.erase("next");
    auto extraKey = notes(Json::array({topic}));
    extraKey["other"] = 1;
    auto fourDecisions = notes(Json::array({topic}));
    fourDecisions["decisions"] = Json::array();
    for (int i = 0; i < 4; ++i)
        fourDecisions["decisions"].push_back({{"time", "0:00"}, {"text", "d"}});
    auto numberTime = notes(Json::array({topic}));
    numberTime["topics"][0]["time"] = 10;
    const std::vector<Case> cases = {
        {"one topic", notes(Json::array({topic})), true},
        {"two topics", notes(Json::array({topic, topic})), true},
        {"no topic", notes(Json::array()), false},
        {"three topics", notes(Json::array({topic, topic, topic})), false},
        {"four decisions", fourDecisions, false},
        {"a missing list", missingKey, false},
        {"a key not in the schema", extraKey, false},
        {"a time that is a number", numberTime, false},
        {"not an object", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!OnDeviceSummarizer::partSchema().mismatch(c.value).has_value(), c.fits);
    }
}

}  // namespace
}  // namespace quillmere
