#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

/// Browses the local network for one Bonjour service type and reports every change as the whole
/// current set of advertisements.
class BonjourBrowser {
public:
    /// One advertisement as the browser saw it.
    struct Result {
        /// The service instance name; none when the result is not a service endpoint.
        std::optional<std::string> name;
        /// The TXT record, key to value (a key without "=" has the empty value); none when the
        /// browser has no TXT record for the advertisement.
        std::optional<std::map<std::string, std::string>> txt;
        bool operator==(const Result&) const = default;
    };
    /// Called on the browser's own thread with the complete current set.
    using Handler = std::function<void(std::vector<Result>)>;

    virtual ~BonjourBrowser() = default;

    /// Starts browsing `type` in the default domain; called once.
    virtual void start(const std::string& type, Handler handler) = 0;
};

}  // namespace quillmere
