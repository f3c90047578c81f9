/*
 * Finds flags in a command line already split into words, by exact comparison.
 */
#include "QuillmereDirect/DirectArguments.hpp"

#include <algorithm>

namespace quillmere {

std::optional<std::string> directArgument(const std::vector<std::string>& words,
                                          std::string_view flag) {
    const auto it = std::find(words.begin(), words.end(), flag);
    if (it == words.end() || std::next(it) == words.end())
        return std::nullopt;
    // The next word is taken whatever it is: in {"--dir", "--lifeline"} the value of "--dir" is
    // "--lifeline".
    return *std::next(it);
}

bool hasDirectFlag(const std::vector<std::string>& words, std::string_view flag) {
    return std::find(words.begin(), words.end(), flag) != words.end();
}

}  // namespace quillmere
