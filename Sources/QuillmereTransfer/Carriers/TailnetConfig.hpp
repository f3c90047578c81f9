#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// The settings of the overlay carrier (qm-overlay) and the command lines of its roles. The
/// carrier process control appends "--lifeline" to every line.
struct TailnetConfig {
    std::string controlURL;  // the coordination server; empty: the hosted service
    std::string authKey;     // a tailnet auth key for unattended sign-in; empty: none

    /// Keeps the control address unchanged and trims white space and line breaks from both
    /// ends of the auth key.
    explicit TailnetConfig(std::string controlURL = {}, std::string_view authKey = {});

    /// {"TS_AUTHKEY": key} when there is an auth key, else empty: the key reaches the carrier
    /// through its environment, never among its arguments.
    std::map<std::string, std::string> environment() const;

    /// The node's host name on the tailnet: "quillmere" (library) or "quillmere-rec"
    /// (recorder), then "-" and at most 40 characters of the lower-cased name with every
    /// character that is not an ASCII letter or digit made "-" and runs of "-" collapsed. A
    /// name with nothing left gives the bare prefix.
    static std::string hostname(std::string_view name, bool recorder);

    /// "--dir", the folder, "--hostname", the host name, and "--control", the control address
    /// when one is set.
    std::vector<std::string> common(const std::filesystem::path& dir,
                                    const std::string& hostname) const;
    /// "serve", the common flags, "--forward", "127.0.0.1:<port>", "--port", "<port>".
    std::vector<std::string> serveArguments(const std::filesystem::path& dir,
                                            const std::string& hostname, std::uint16_t port) const;
    /// "dial", the common flags, "--target", the target, "--listen", "127.0.0.1:0".
    std::vector<std::string> dialArguments(const std::filesystem::path& dir,
                                           const std::string& hostname,
                                           const std::string& target) const;

    bool operator==(const TailnetConfig&) const = default;
};

/// JSON: {"controlURL": …} only; the auth key is never written and reads back empty. A missing
/// "controlURL" is a `JSONError`.
void to_json(Json& j, const TailnetConfig& config);
void from_json(const Json& j, TailnetConfig& config);

}  // namespace quillmere

template <> struct std::hash<quillmere::TailnetConfig> {
    std::size_t operator()(const quillmere::TailnetConfig& config) const noexcept;
};
