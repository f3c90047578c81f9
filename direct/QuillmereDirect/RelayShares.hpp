#pragma once

#include <chrono>
#include <map>

#include <asio/ip/udp.hpp>

#include "QuillmereDirect/NodeKey.hpp"

namespace quillmere {

/// How the relay's one thread shares its time among the endpoints it forwards to, so that a
/// flood towards one endpoint (a decoy that names the flooders as its peers, or strangers that
/// all aim at it) cannot take up the relay for everyone else.
///
/// The relay tells it how long each turn of reading a login's socket took, and to which endpoint
/// the datagrams of that turn went. Time is counted over windows (`window`): at the end of each,
/// the endpoints share `busiest` of the next one evenly, what an endpoint did not use in the
/// window that ended going to those that used more (max-min fairness), and the endpoint that
/// used the most may take up what all of them left over. Within an endpoint's part, each of the
/// senders that sent it something in that window has as much as the others, all its strangers
/// together counting as one sender: a decoy's crowd of named flooders shares one part, and
/// the endpoint's own recorder is not held back with the strangers that flood it.
///
/// A sender is held back only while both its endpoint is beyond its part of the window and the
/// sender beyond its own part of that; it then rests until the window ends, and what it sends
/// meanwhile waits in its own queue at the system, which drops the excess. The time no endpoint
/// may take keeps the relay quick to read those that send little: a relay always busy waits for
/// its turn on the computer's processors, and each datagram of a paired transfer with it.
///
/// Not thread-safe; the times passed in never go back.
class RelayShares {
public:
    using Clock = std::chrono::steady_clock;
    using Address = asio::ip::udp::endpoint;

    struct Options {
        /// The part of the relay's time that forwarding may take when endpoints want more.
        double busiest = 0.5;
        Clock::duration window = std::chrono::milliseconds(100);
    };

    /// The sender that strangers count as: no login's address.
    static Address strangers() { return {}; }

    explicit RelayShares(Options options) : options_(options) {}
    RelayShares() : RelayShares(Options{}) {}

    /// Counts `spent` of the relay's time on datagrams from `sender` (a login's address, or
    /// `strangers()`) to the endpoint of `receiver`.
    void charge(const NodePublicKey& receiver, const Address& sender, Clock::duration spent,
                Clock::time_point now);
    /// How long the datagrams of `sender` to `receiver` should wait before they are read again;
    /// zero when they may be read now.
    Clock::duration rest(const NodePublicKey& receiver, const Address& sender,
                         Clock::time_point now);

    /// The most time one endpoint may take in the current window; a duration's maximum while
    /// nothing was counted in the window before.
    Clock::duration part(Clock::time_point now);
    /// Endpoints counted in the current window or the one before.
    std::size_t size() const { return receivers_.size(); }

private:
    /// Time used in the current window, and what was used beyond the part of the windows
    /// before (held against this one: a turn may go beyond what was left).
    struct Use {
        Clock::duration now{}, beyond{};
    };
    struct Receiver {
        Use used;
        std::map<Address, Use> senders;
        std::size_t sendersBefore = 0;
    };
    /// Ends the window when it is over: works out the next one's part.
    void roll(Clock::time_point now);

    Options options_;
    std::map<NodePublicKey, Receiver> receivers_;
    Clock::time_point windowStart_{};
    bool started_ = false;
    Clock::duration part_ = Clock::duration::max();
};

}  // namespace quillmere
