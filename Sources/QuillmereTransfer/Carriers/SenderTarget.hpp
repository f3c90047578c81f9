#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

namespace quillmere {

/// The recorder's saved choice of library: the address at which the library answered hello and
/// the card it presented there. Kept as "keys/target.json" in the recorder's data root.
struct SenderTarget {
    std::string url;  // scheme, host and port, with an empty path: "http://host:8124"
    Card library;

    static std::filesystem::path file(const std::filesystem::path& dataRoot);
    /// Writes the target atomically (creating "keys" when missing). Errors are the file
    /// system's.
    void save(const std::filesystem::path& dataRoot) const;
    /// The saved target, or absent when the file is missing, unreadable or not a target.
    static std::optional<SenderTarget> load(const std::filesystem::path& dataRoot);

    /// Turns what a user typed into a library address, or absent. Only http and https are
    /// addresses of a library; a missing scheme means http and a missing port 8124. Path, query,
    /// fragment and user information are dropped.
    static std::optional<std::string> parseURL(std::string_view typed);

    bool operator==(const SenderTarget&) const = default;
};

/// {"library": card, "url": text}
void to_json(Json& j, const SenderTarget& target);
void from_json(const Json& j, SenderTarget& target);

}  // namespace quillmere
