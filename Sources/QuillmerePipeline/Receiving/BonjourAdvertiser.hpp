#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

/// Publishes one service on the local network over multicast DNS. The library's server uses it
/// so that recorders find it without being given an address. Implementations report what became
/// of the publication through the handler; none of them throws for a missing daemon.
class BonjourAdvertiser {
public:
    /// One service to publish in the default domain.
    struct Service {
        std::string name;  // the instance name
        std::string type;  // "_quillmere._tcp"
        std::uint16_t port = 0;
        std::vector<std::pair<std::string, std::string>> txt;  // in this order
        bool operator==(const Service&) const = default;
    };

    enum class State {
        unavailable,  // no mDNS daemon to talk to (yet): nothing is published
        registering,  // handed to the daemon, not confirmed yet
        published,    // on the network under `name` (an alternative one after a collision)
        failed,       // the daemon refused it; `detail` says why
    };
    struct Event {
        State state = State::unavailable;
        std::string name;    // the name published or tried
        std::string detail;  // the daemon's reason for a failure
        bool operator==(const Event&) const = default;
    };
    using Handler = std::function<void(const Event&)>;

    virtual ~BonjourAdvertiser() = default;

    /// Publishes `service`, replacing what this advertiser published before. The handler may
    /// be called on another thread, also before this returns.
    virtual void advertise(const Service& service, Handler handler) = 0;
    /// Takes the publication off the network; nothing is reported after this returns.
    virtual void withdraw() = 0;
    /// This computer's name on the local network without ".local", when the daemon reports one.
    virtual std::optional<std::string> localHostName() = 0;
};

}  // namespace quillmere
