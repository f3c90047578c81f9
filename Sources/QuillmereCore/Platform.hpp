#pragma once

#include <string_view>

namespace quillmere::Platform {

/// How user-facing sentences name the computer the application runs on.
inline constexpr std::string_view thisDevice = "この Mac";
/// The word for the kind of computer.
inline constexpr std::string_view deviceWord = "Mac";

}  // namespace quillmere::Platform
