/*
 * Picks the node backend from an environment variable and hands it the settings, checking the
 * control address first for the loopback one. The text helpers beside it work on plain values and
 * answer a missing address or name with "" instead of throwing.
 */
#include "QuillmereTailnet/TailnetNode.hpp"

#include <cstdlib>

#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereTailnet/DaemonNode.hpp"
#include "QuillmereTailnet/LoopnetNode.hpp"
#include "QuillmereTailnet/LoopnetWire.hpp"

namespace quillmere {

std::string firstIPv4(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses)
        if (loopnet::ipv4Bytes(a))
            return a;
    return "";
}

std::string TailnetStatus::host() const {
    if (!self)
        return "";
    std::string name = self->dnsName;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

std::string TailnetStatus::ip() const { return firstIPv4(addresses); }

std::string redacted(std::string text, const std::string& secret) {
    // An empty secret matches at every position, so the loop below would insert stars without end.
    if (secret.empty())
        return text;
    // The search resumes past the three stars just written; with the secret "*" it would otherwise
    // match its own replacement for ever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

std::unique_ptr<TailnetNode> makeTailnetNode(TailnetSettings settings) {
    const char* backend = std::getenv("QUILLMERE_TAILNET");
    const std::string word = backend ? backend : "";
    if (word.empty() || word == "daemon")
        return std::make_unique<DaemonNode>(std::move(settings));
    if (word != "loopnet")
        throw TailnetError("unknown tailnet backend " + word);
    // The loopback tailnet is a test tool: its coordinator must be on this computer's loopback.
    const std::string prefix = "http://127.0.0.1:";
    const auto& url = settings.controlURL;
    const auto port = url.rfind(prefix, 0) == 0
                          ? HostPort{"127.0.0.1", url.substr(prefix.size())}.number()
                          : std::nullopt;
    if (!port || *port == 0)
        throw TailnetError("the loopback tailnet needs --control http://127.0.0.1:<port>");
    // `url` refers into `settings`, so its checks have to come before this move.
    return std::make_unique<LoopnetNode>(std::move(settings));
}

}  // namespace quillmere
