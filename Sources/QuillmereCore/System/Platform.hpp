#pragma once

#include <string_view>

namespace quillmere::Platform {

/// How user-facing sentences name the computer the application runs on.
inline constexpr std::string_view thisDevice = "このコンピュータ";
/// The word for the kind of computer (a device stored with kind "mac" is one of these).
inline constexpr std::string_view deviceWord = "コンピュータ";

}  // namespace quillmere::Platform
