/*
 * Takes one model through its three sources of replies in turn, with two sessions sharing the
 * queue, and then checks what the model recorded.
 */
#include "QuillmerePipelineTests/Fakes/ScriptedLanguageModel.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::ScriptedLanguageModel;
using Kind = LanguageModelError::Kind;

TEST(ScriptedLanguageModelTests, AnswersFromTheQueueThenTheResponderThenFails) {
    ScriptedLanguageModel model;
    model.answer("一");
    model.fail(LanguageModelError(Kind::contextWindowExceeded));
    auto first = model.makeSession("指示A");
    auto second = model.makeSession("指示B");
    EXPECT_EQ(first->respond("p1", GenerationOptions{}), "一");
    // The second session gets the second queued reply, which shows that the queue belongs to the
    // model and not to a session.
    EXPECT_THROW(second->respond("p2", GenerationOptions{}), LanguageModelError);
    try {
        first->respond("p3", GenerationOptions{});
        // Reached only if respond() returns; EXPECT_THROW could not check the kind of the error.
        ADD_FAILURE() << "no failure without a reply";
    } catch (const LanguageModelError& e) {
        EXPECT_EQ(e.kind(), Kind::server);
    }
    model.setResponder([](const ScriptedLanguageModel::Request& r) {
        return ScriptedLanguageModel::Reply("echo " + r.prompt);
    });
    GenerationOptions warm;
    warm.temperature = 0.2;
    EXPECT_EQ(second->respond("p4", GenerationSchema::string_(), true, warm), "echo p4");

    EXPECT_EQ(model.sessions(), (std::vector<std::string>{"指示A", "指示B"}));
    const auto requests = model.requests();
    // Four requests although two of them failed: p2 from the queue and p3 for want of a reply.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].session, 1);
    EXPECT_EQ(requests[1].instructions, "指示B");
    EXPECT_FALSE(requests[2].schema);
    EXPECT_TRUE(requests[3].schema);
    EXPECT_TRUE(requests[3].includeSchemaInPrompt);
    EXPECT_EQ(requests[3].options, warm);
    EXPECT_EQ(model.prompts(), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(model.pendingReplies(), 0u);
}

}  // namespace
}  // namespace quillmere
