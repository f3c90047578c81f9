/*
 * Builds what the overlay carrier process is started with: its host name, its argument list and
 * its environment. hostname reduces a free-form name to a valid label, which callers then hand to
 * serveArguments or dialArguments; both put their role first, then the shared flags from common,
 * then their own. The auth key takes a separate path through environment and appears in neither
 * the arguments nor the JSON. Nothing here starts a process or changes the configuration, apart
 * from from_json, which replaces it whole.
 */
#include "QuillmereTransfer/Carriers/TailnetConfig.hpp"

#include <algorithm>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Crypto/Hashing.hpp"

namespace quillmere {

// Inside the initialisers the bare names mean the parameters, not the members they fill.
TailnetConfig::TailnetConfig(std::string controlURL, std::string_view authKey)
    : controlURL(std::move(controlURL)), authKey(text::trim(authKey)) {}

std::map<std::string, std::string> TailnetConfig::environment() const {
    if (authKey.empty())
        return {};
    return {{"TS_AUTHKEY", authKey}};
}

std::string TailnetConfig::hostname(std::string_view name, bool recorder) {
    // Character by character as the user sees them: a letter with a combining mark is one
    // character and, not being plain ASCII, becomes one "-".
    std::string mapped;
    for (const std::string& c : text::graphemes(text::lowercased(name))) {
        const bool plain =
            c.size() == 1 && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z') ||
                              (c[0] >= '0' && c[0] <= '9'));
        mapped += plain ? c : "-";
    }
    std::string joined;
    std::size_t start = 0;
    // Splits at "-" and joins the non-empty pieces again, so leading, trailing and doubled dashes
    // vanish: "my--mac-" gives "my" and "mac", joined as "my-mac". The clamp to the size makes the
    // last piece end at the end of the text.
    while (start <= mapped.size()) {
        const std::size_t end = std::min(mapped.find('-', start), mapped.size());
        if (end > start) {
            if (!joined.empty())
                joined += '-';
            joined.append(mapped, start, end - start);
        }
        start = end + 1;
    }
    const std::string prefix = recorder ? "quillmere-rec" : "quillmere";
    if (joined.empty())
        return prefix;
    // A host name label may not end with "-", so a cut that lands after one drops it.
    std::string cut = joined.substr(0, 40);
    // joined starts with a letter or digit, so the cut keeps at least one character.
    while (!cut.empty() && cut.back() == '-')
        cut.pop_back();
    return prefix + "-" + cut;
}

std::vector<std::string> TailnetConfig::common(const std::filesystem::path& dir,
                                               const std::string& hostname) const {
    std::vector<std::string> args = {"--dir", dir.string(), "--hostname", hostname};
    if (!controlURL.empty()) {
        args.push_back("--control");
        args.push_back(controlURL);
    }
    return args;
}

std::vector<std::string> TailnetConfig::serveArguments(const std::filesystem::path& dir,
                                                       const std::string& hostname,
                                                       std::uint16_t port) const {
    std::vector<std::string> args = {"serve"};
    // The loop keeps the temporary list alive until it ends, so its strings can be moved out.
    for (auto& a : common(dir, hostname))
        args.push_back(std::move(a));
    const std::string p = std::to_string(port);
    // One number serves both as the local port forwarded to and as the port given to "--port".
    args.insert(args.end(), {"--forward", "127.0.0.1:" + p, "--port", p});
    return args;
}

std::vector<std::string> TailnetConfig::dialArguments(const std::filesystem::path& dir,
                                                      const std::string& hostname,
                                                      const std::string& target) const {
    std::vector<std::string> args = {"dial"};
    for (auto& a : common(dir, hostname))
        args.push_back(std::move(a));
    args.insert(args.end(), {"--target", target, "--listen", "127.0.0.1:0"});
    return args;
}

void to_json(Json& j, const TailnetConfig& config) { j = Json{{"controlURL", config.controlURL}}; }

void from_json(const Json& j, TailnetConfig& config) {
    // Assigning a fresh object also clears an auth key the target held before.
    config = TailnetConfig(JSONDecoder::string(j, "controlURL"));
}

}  // namespace quillmere

std::size_t
std::hash<quillmere::TailnetConfig>::operator()(const quillmere::TailnetConfig& c) const noexcept {
    // Hashes the same two fields that the defaulted == compares, so equal configurations hash
    // alike.
    return quillmere::hashing::of(c.controlURL, c.authKey);
}
