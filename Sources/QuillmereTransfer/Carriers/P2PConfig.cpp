/*
 * Normalises pasted node codes and builds the argument lists for the serving and dialling roles,
 * with both roles' addresses on the local loopback.
 */
#include "QuillmereTransfer/Carriers/P2PConfig.hpp"

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {
namespace {

// Changes just A to Z, independent of the locale; other bytes, including those of UTF-8 sequences,
// stay as they are.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::optional<std::string> P2PConfig::node(std::string_view text) {
    std::u32string kept;
    for (char32_t c : text::toUtf32(text))
        if (!text::isWhitespace(c) && c != U'`')
            kept += c;
    // Only ASCII can be a hexadecimal digit, so lower-casing ASCII is enough.
    const std::string code = asciiLower(text::toUtf8(kept));
    // This counts UTF-8 bytes, so other characters could also add up to 64; the loop below refuses
    // them.
    if (code.size() != 64)
        return std::nullopt;
    for (char c : code)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return code;
}

bool P2PConfig::isNode(std::string_view text) { return node(text).has_value(); }

std::vector<std::string> P2PConfig::serveArguments(const std::filesystem::path& dir,
                                                   std::uint16_t port) {
    return {"serve", "--dir", dir.string(), "--forward", "127.0.0.1:" + std::to_string(port)};
}

std::vector<std::string> P2PConfig::dialArguments(const std::filesystem::path& dir,
                                                  std::string_view node) {
    // The node is lower-cased but not checked, so validate it with `node` first. Port 0
    // conventionally lets the system choose a free port.
    return {"dial", "--dir", dir.string(), "--node", asciiLower(node), "--listen", "127.0.0.1:0"};
}

}  // namespace quillmere
