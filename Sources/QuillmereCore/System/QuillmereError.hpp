#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quillmere {

/// The general error of the domain "Quillmere", for failures that no typed error of their own
/// describes: a small code and the Japanese text shown to the user.
class QuillmereError : public std::exception {
public:
    static constexpr std::string_view domainName = "Quillmere";

    QuillmereError(std::int64_t code, std::string description)
        : code_(code), description_(std::move(description)) {}

    std::string_view domain() const { return domainName; }
    std::int64_t code() const { return code_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::int64_t code_;
    std::string description_;
};

}  // namespace quillmere
