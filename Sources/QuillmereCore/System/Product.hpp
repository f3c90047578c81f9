#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::Product {

/// The application's version text.
inline constexpr std::string_view version = "0.9.0";
/// Where the feedback command sends the user; a build setting, empty in this build.
inline constexpr std::string_view feedbackURL = "";
/// `feedbackURL`, absent when it is empty (the feedback command is then not shown).
inline std::optional<std::string> feedbackLink() {
    if (feedbackURL.empty())
        return std::nullopt;
    return std::string(feedbackURL);
}

}  // namespace quillmere::Product
