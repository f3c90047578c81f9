#pragma once

#include <exception>
#include <string>

namespace quillmere {

/// The problem reporter's own send failures; `description()` is the text shown to the user.
class ReportError : public std::exception {
public:
    enum class Kind { rejected, noEndpoint };

    static ReportError rejected(std::string message) {
        return ReportError(Kind::rejected, std::move(message));
    }
    static ReportError noEndpoint() { return ReportError(Kind::noEndpoint, {}); }

    Kind kind() const { return kind_; }
    /// The service's reason (`rejected` only).
    const std::string& message() const { return message_; }
    std::string description() const;
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ReportError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string text_;
};

}  // namespace quillmere
