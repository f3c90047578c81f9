#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QuillmerePipeline/Language/LanguageModel.hpp"

namespace quillmere::testing {

/// A language model for tests: records every session and request, and answers or fails from a
/// queue of scripted replies (then from the responder, when one is set). Thread-safe.
class ScriptedLanguageModel : public LanguageModel {
public:
    struct Request {
        int session = 0;  // 0 for the first session made, 1 for the next, …
        std::string instructions;
        std::string prompt;
        std::optional<GenerationSchema> schema;  // guided requests only
        bool includeSchemaInPrompt = false;
        GenerationOptions options;
    };
    /// An answer text (the JSON text for a guided request) or a failure.
    using Reply = std::variant<std::string, LanguageModelError>;
    using Responder = std::function<Reply(const Request&)>;

    void setAvailability(Availability availability);
    /// Queues the reply to the next request that finds the queue not empty.
    void answer(std::string text);
    void fail(LanguageModelError error);
    void failContextWindow();
    /// Answers requests once the queue is empty. Without a responder such a request fails with
    /// `server` and the detail "no scripted reply".
    void setResponder(Responder responder);

    /// The instructions of every session, in the order made.
    std::vector<std::string> sessions() const;
    std::vector<Request> requests() const;
    std::vector<std::string> prompts() const;
    std::size_t pendingReplies() const;

    Availability availability() override;
    std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) override;

private:
    class Session;
    Reply reply(Request request);

    mutable std::mutex mutex_;
    Availability availability_ = Availability::ready();
    std::deque<Reply> queue_;
    Responder responder_;
    std::vector<std::string> sessions_;
    std::vector<Request> requests_;
};

}  // namespace quillmere::testing
