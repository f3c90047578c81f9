#pragma once

#include <string>
#include <string_view>

namespace quillmere {

/// `text` as one word for a POSIX shell: in single quotes, each `'` written as `'\''`, so that
/// spaces, `"`, `$`, `` ` `` and `\` keep their literal meaning when a user pastes the command.
std::string shellQuoted(std::string_view text);

}  // namespace quillmere
