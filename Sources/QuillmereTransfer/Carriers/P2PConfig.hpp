#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// The direct carrier (qm-direct): its node codes and the command lines of its roles. The
/// carrier process control appends "--lifeline" to every line.
struct P2PConfig {
    /// The node code in the text: every white-space and line-break character and every "`"
    /// removed, the rest lower-cased; a code is exactly 64 hexadecimal digits. Absent otherwise.
    static std::optional<std::string> node(std::string_view text);
    static bool isNode(std::string_view text);

    /// "serve", "--dir", the folder, "--forward", "127.0.0.1:<port>".
    static std::vector<std::string> serveArguments(const std::filesystem::path& dir,
                                                   std::uint16_t port);
    /// "dial", "--dir", the folder, "--node", the node in lower case, "--listen", "127.0.0.1:0".
    static std::vector<std::string> dialArguments(const std::filesystem::path& dir,
                                                  std::string_view node);
};

}  // namespace quillmere
