#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace quillmere {

/// The addresses at which recorders on the local network can reach this computer's server, as
/// the main application shows them for pairing.
struct NetworkAddresses {
    /// One entry of the system's interface address list.
    struct Entry {
        std::string interface;
        std::optional<sockaddr_storage> address;  // none for an entry without an address
        bool up = false;
        bool loopback = false;
    };

    /// "http://<local host name>.local:<port>" first when the mDNS daemon reports a local host
    /// name, then "http://<IPv4>:<port>" for each IPv4 address of an interface that is up and
    /// not a loopback, in the system's order, link-local (169.254.x.x) and repeats left out.
    static std::vector<std::string> current(std::uint16_t port);

    /// The same from given facts: `interfaces` absent stands for a list that could not be read.
    static std::vector<std::string> list(std::uint16_t port,
                                         const std::optional<std::string>& localHostName,
                                         const std::optional<std::vector<Entry>>& interfaces);

    /// The system's interface address list (getifaddrs); none when it cannot be read.
    static std::optional<std::vector<Entry>> interfaces();
};

}  // namespace quillmere
