#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereRecorder/BonjourBrowser.hpp"

namespace quillmere {

/// Finds libraries on the local network from their Bonjour advertisements. A found library is
/// only a hint of where it may be reached: nothing here pairs, sends or checks anything.
class LibraryDiscovery {
public:
    struct Found {
        std::string name;       // the advertisement's service name
        std::string libraryID;  // the TXT value "id"
        std::string url;        // "http://host:port", built from the TXT values "host" and "port"

        /// The entry's identity in lists: the library id directly followed by the address.
        std::string id() const { return libraryID + url; }
        bool operator==(const Found&) const = default;
    };
    using OnChange = std::function<void(const std::vector<Found>&)>;

    /// The browser is started by the first `start()`; lists reach `onChange` through `main`.
    LibraryDiscovery(std::shared_ptr<MainExecutor> main, std::unique_ptr<BonjourBrowser> browser);
    LibraryDiscovery(const LibraryDiscovery&) = delete;
    LibraryDiscovery& operator=(const LibraryDiscovery&) = delete;
    ~LibraryDiscovery();

    /// Starts browsing once; later calls do nothing. Main thread.
    void start();
    /// Replaces the callback told the list after every change (also an unchanged list).
    void setOnChange(OnChange onChange);
    /// The last list delivered; empty at first. Main thread.
    const std::vector<Found>& found() const;

    /// One advertisement as a library, or none when it is not one: the TXT record must hold
    /// "host" and "id"; "port" is a decimal 0–65535 ("+" allowed), else the default port. A host
    /// that is neither a DNS name nor an IP literal gives none, so that an advertisement cannot
    /// smuggle a path, a user name or another port into the address.
    static std::optional<Found> found(const BonjourBrowser::Result& from);

    /// The set as it is listed: duplicates dropped, sorted by name in plain code-point order.
    static std::vector<Found> listed(std::vector<Found> found);

    /// Whether `host` is a DNS host name (letters, digits and inner hyphens in dot-separated
    /// labels of at most 63 characters, 253 in all, one final dot allowed) or an IPv4 or IPv6
    /// literal.
    static bool acceptableHost(const std::string& host);

private:
    struct State;
    std::shared_ptr<MainExecutor> main_;
    std::unique_ptr<BonjourBrowser> browser_;
    std::shared_ptr<State> state_;
    bool started_ = false;
};

}  // namespace quillmere
