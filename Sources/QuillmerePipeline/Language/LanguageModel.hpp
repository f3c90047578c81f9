#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "QuillmerePipeline/Language/GenerationSchema.hpp"

namespace quillmere {

/// A failure of the on-device language model. The context-window failure (prompt and
/// instructions too long for the model) is told apart from every other, because callers retry
/// it with a shorter prompt.
class LanguageModelError : public std::exception {
public:
    enum class Kind {
        notEnabled,             // no model server is set up
        refusedAddress,         // the configured address is not on this computer
        unreachable,            // the server did not answer (refused, timed out)
        contextWindowExceeded,  // the prompt does not fit the model's context
        server,                 // the server answered with an error
        invalidAnswer,          // the answer is not what was asked for (not text, not the schema)
    };

    explicit LanguageModelError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    /// Technical detail for the lines on standard error (status, server message); may be empty.
    const std::string& detail() const { return detail_; }
    bool isContextWindow() const { return kind_ == Kind::contextWindowExceeded; }

    /// The Japanese user text.
    std::string description() const;
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string text_;
};

/// Options of one request; an unset value leaves the model's default.
struct GenerationOptions {
    std::optional<double> temperature;
    bool operator==(const GenerationOptions&) const = default;
};

/// One conversation with the model, framed by the instructions it was made with. Requests on a
/// session run one at a time and block until the answer or the failure has arrived.
class LanguageModelSession {
public:
    virtual ~LanguageModelSession() = default;

    /// A plain request; gives the answer text. Throws `LanguageModelError`.
    virtual std::string respond(const std::string& prompt, const GenerationOptions& options) = 0;

    /// A request whose answer is constrained to `schema`; gives the generated content as JSON
    /// text that fits the schema. With `includeSchemaInPrompt` the schema is also shown to the
    /// model in the prompt. Throws `LanguageModelError` (`invalidAnswer` for an answer that does
    /// not fit).
    virtual std::string respond(const std::string& prompt, const GenerationSchema& schema,
                                bool includeSchemaInPrompt, const GenerationOptions& options) = 0;
};

/// The language model that runs on this computer. Thread-safe: sessions may be made from any
/// thread.
class LanguageModel {
public:
    enum class UnavailableReason { deviceNotEligible, notEnabled, modelNotReady, other };

    struct Availability {
        bool available = false;
        UnavailableReason reason = UnavailableReason::other;  // meaningful when not available

        static Availability ready() { return {true, UnavailableReason::other}; }
        static Availability unavailable(UnavailableReason why) { return {false, why}; }
        bool operator==(const Availability& other) const {
            return available == other.available && (available || reason == other.reason);
        }
    };

    virtual ~LanguageModel() = default;

    /// Whether requests can be made now, and why not. Never throws.
    virtual Availability availability() = 0;

    /// A new session with no earlier exchange, framed by `instructions`.
    virtual std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) = 0;
};

}  // namespace quillmere
