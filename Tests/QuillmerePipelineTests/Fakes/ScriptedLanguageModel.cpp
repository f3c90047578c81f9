/*
 * Plays back replies that a test lays down in advance. A session keeps a reference to its model
 * and passes both forms of respond() to reply(), which notes the request and picks a Reply; the
 * session then returns the text or throws the error. All sessions of a model draw on one queue, so
 * replies go out in the order of the requests, whichever session makes them. One mutex guards the
 * queue, the settings and the records. A session must not outlive its model.
 */
#include "QuillmerePipelineTests/Fakes/ScriptedLanguageModel.hpp"

namespace quillmere::testing {

class ScriptedLanguageModel::Session : public LanguageModelSession {
public:
    Session(ScriptedLanguageModel& model, int index, std::string instructions)
        : model_(model), index_(index), instructions_(std::move(instructions)) {}

    std::string respond(const std::string& prompt, const GenerationOptions& options) override {
        return unwrap(model_.reply({index_, instructions_, prompt, std::nullopt, false, options}));
    }

    std::string respond(const std::string& prompt, const GenerationSchema& schema,
                        bool includeSchemaInPrompt, const GenerationOptions& options) override {
        return unwrap(
            model_.reply({index_, instructions_, prompt, schema, includeSchemaInPrompt, options}));
    }

private:
    // Turns a failure held as a value into a thrown error, so reply() itself can hand out either
    // kind in the same way.
    static std::string unwrap(Reply reply) {
        if (auto* error = std::get_if<LanguageModelError>(&reply))
            throw *error;
        return std::get<std::string>(std::move(reply));
    }

    ScriptedLanguageModel& model_;
    int index_;
    std::string instructions_;
};

void ScriptedLanguageModel::setAvailability(Availability availability) {
    std::lock_guard lock(mutex_);
    availability_ = availability;
}

void ScriptedLanguageModel::answer(std::string text) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(text));
}

void ScriptedLanguageModel::fail(LanguageModelError error) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(error));
}

void ScriptedLanguageModel::failContextWindow() {
    // No lock here: fail() takes the mutex, which is not recursive.
    fail(LanguageModelError(LanguageModelError::Kind::contextWindowExceeded));
}

void ScriptedLanguageModel::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<std::string> ScriptedLanguageModel::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<ScriptedLanguageModel::Request> ScriptedLanguageModel::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedLanguageModel::prompts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_)
        out.push_back(r.prompt);
    return out;
}

std::size_t ScriptedLanguageModel::pendingReplies() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

LanguageModel::Availability ScriptedLanguageModel::availability() {
    std::lock_guard lock(mutex_);
    return availability_;
}

std::unique_ptr<LanguageModelSession>
ScriptedLanguageModel::makeSession(const std::string& instructions) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(instructions);
    // The number is the session's place in sessions_, read after the push: the first push makes
    // the size 1 and gives index 0.
    return std::make_unique<Session>(*this, static_cast<int>(sessions_.size()) - 1, instructions);
}

ScriptedLanguageModel::Reply ScriptedLanguageModel::reply(Request request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        // Noted before a reply is chosen, so requests that fail are in the record too. It is a
        // copy because the responder may still need the request.
        requests_.push_back(request);
        if (!queue_.empty()) {
            auto next = std::move(queue_.front());
            queue_.pop_front();
            return next;
        }
        // Copied out and called after the lock is released, so a responder may itself call
        // prompts() or answer() without a deadlock.
        responder = responder_;
    }
    if (responder)
        return responder(request);
    return LanguageModelError(LanguageModelError::Kind::server, "no scripted reply");
}

}  // namespace quillmere::testing
