#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "QuillmereDirect/NodeKey.hpp"

namespace quillmere {

/// The relay's table of logged-in endpoints: one login per key and one per address, each
/// forgotten `lifetime` after its last renewal. Logins are kept in the order of their last
/// renewal, so the lapsed ones are always at the front and forgetting them costs nothing per
/// login that is still current: no operation ever looks through the table, however full.
///
/// Keys cost nothing to make, so a full table makes room only from logins that have lapsed, and
/// one source (an IPv4 /24, an IPv6 /64) holds at most `maxPerSource` logins: a single network
/// can fill only its own share, and those already logged in keep renewing. Within it one IP
/// address holds at most `maxPerAddress`, so that one host with many ports cannot take the
/// share of its neighbours. An IPv6 site is usually given a /56 or a /48, so each of those holds
/// at most `maxPer56` and `maxPer48`.
///
/// A key moves to another address only with a challenge the relay handed out after the key's
/// last renewal where it is: a login captured earlier, sent again from the address it came
/// from, cannot pull the key back there. Nor does another key take an address while the login
/// there is current: whoever can forge datagrams from the address and read what is sent to it
/// could otherwise log in there with a key of his own and cut its endpoint off. A login sent
/// again changes nothing of what a later one said.
///
/// Each endpoint names in its login the keys of its own peers (those it has a connection with
/// or dials). What they send it is forwarded within their allowances; what everybody else, a
/// stranger, sends it comes out of one small allowance for all strangers together
/// (`strangerDatagrams`, `strangerBytes`), shared out evenly among the networks (IPv4 /24s,
/// IPv6 /48s) that sent it some in the last second or so: however many networks a stranger
/// has, the endpoint's own peers never wait behind him, and a new recorder's first contact
/// still gets its part. And what all senders together may have forwarded to one endpoint is
/// held to `peersAtFullRate` peers' worth, as what one login sends is: a flood aimed at a decoy
/// takes no more of the relay than one that endpoint could take itself.
///
/// What a login may have forwarded is limited too: only between two endpoints of which one has
/// looked the other up, and to each of them at most `forwardDatagrams` datagrams and
/// `forwardBytes` bytes a second (with a quarter of a second's worth in hand), and to all of
/// them together `peersAtFullRate` times that. The same allowance towards one peer holds for
/// all logins of one IP address together, and for all of one IPv4 /24 or IPv6 /64, /56 and /48:
/// more logins of one network get no more of a peer's link than one. One login pushing
/// datagrams as fast as it can takes only its own part of the relay, and what a stranger makes
/// an endpoint answer him (QUIC answers a packet of no connection with a reset) comes out of
/// that endpoint's allowance towards him, not out of what it may send to its own peers.
///
/// Its look-ups are hash tables under a key of its own, chosen at random, so their cost does not
/// grow with the table and no one can choose keys or addresses that fall together.
///
/// Not thread-safe: the relay calls it from its one thread. The times passed in never go back
/// (a steady clock).
class RelayLogins {
public:
    using Clock = std::chrono::steady_clock;
    using Address = asio::ip::udp::endpoint;

    struct Options {
        Clock::duration lifetime = std::chrono::seconds(45);
        /// Most endpoints known at once.
        std::size_t maxLogins = 100'000;
        /// Most endpoints known at once from one IPv4 /24 or IPv6 /64.
        std::size_t maxPerSource = 64;
        /// Most endpoints known at once from one IP address, whatever their ports.
        std::size_t maxPerAddress = 16;
        /// Most endpoints known at once from one IPv6 /56 and one /48.
        std::size_t maxPer56 = 256;
        std::size_t maxPer48 = 1'024;
        /// What one login may have forwarded to one peer in a second.
        double forwardDatagrams = 16'384;
        double forwardBytes = 16.0 * 1024 * 1024;
        /// What it may have forwarded to all its peers together, in peers at that rate; and
        /// what all senders together may have forwarded to it.
        double peersAtFullRate = 4;
        /// What all strangers together may have forwarded to one endpoint in a second:
        /// datagrams and bytes. A handshake or a pairing needs a few datagrams a second.
        double strangerDatagrams = 1'024;
        double strangerBytes = 1024.0 * 1024;
    };

    struct Login {
        NodePublicKey key{};
        Address address;
        std::vector<Address> offered;
        /// The keys it named as its own peers, and when the challenge of the login that named
        /// them was handed out.
        std::vector<NodePublicKey> peers;
        Clock::time_point challenged;
        Clock::time_point renewed;
        /// The keys this login looked up most recently, newest last.
        std::vector<NodePublicKey> lookedUp;
        /// What it may still have forwarded, and when that was last topped up.
        struct Allowance {
            double datagrams = 0, bytes = 0;
            Clock::time_point toppedUp;
            /// Towards a peer: the peer's window of `peersNow` it was last counted in.
            std::uint64_t window = 0;
        };
        /// To all its peers together.
        Allowance total;
        /// To each peer it sent to lately, the one used longest ago first.
        std::vector<std::pair<NodePublicKey, Allowance>> towards;
        /// What all senders together may still have forwarded to it, and all strangers.
        Allowance intake, strangers;
        /// The networks strangers sent it datagrams from, counted over windows of a second:
        /// the number of this one (each network's share remembers the last it was counted in),
        /// when it began, and how many were counted in it and in the one before.
        std::uint64_t strangerWindow = 1;
        Clock::time_point strangerWindowStart;
        std::size_t strangersNow = 0, strangersBefore = 0;
        /// The same count of the peers that sent it datagrams it named them for.
        std::uint64_t peersWindow = 1;
        Clock::time_point peersWindowStart;
        std::size_t peersNow = 0, peersBefore = 0;
        /// What the relay keeps for this login (its own receiving socket), let go when the
        /// login is forgotten or replaced.
        std::shared_ptr<void> attachment;
    };
    /// The most looked-up keys a login keeps.
    static constexpr std::size_t maxLookedUp = 16;
    /// The most peers whose allowances a login keeps; one more takes the place of the one used
    /// longest ago, which starts afresh when it comes back (the total still holds).
    static constexpr std::size_t maxTowards = 64;

    enum class Admission {
        admitted,      // a renewal, a move, or a new login with room for it
        tableFull,     // a new login, and no login has lapsed to make room
        sourceFull,    // the login's source already holds its share
        addressFull,   // the login's IP address already holds its part of that share
        unproven,      // a move of the key to another address on a challenge older than its login
        addressTaken,  // another key is logged in at the address
    };

    explicit RelayLogins(Options options);

    /// Whether a login of `key` at `address`, answering a challenge handed out at `challenged`,
    /// would be taken at `now`, without taking it (so a refusal can come before the costly
    /// signature check). Forgets what has lapsed by then.
    Admission admits(const NodePublicKey& key, const Address& address, Clock::time_point now,
                     Clock::time_point challenged);
    /// Takes the login when `admits` says so: it replaces the key's earlier login (wherever it
    /// was) and renews it until `now + lifetime`. Its offered addresses and `peers` replace
    /// those of the earlier login unless that one answered a later challenge.
    Admission logIn(const NodePublicKey& key, const Address& address, std::vector<Address> offered,
                    Clock::time_point now, Clock::time_point challenged,
                    std::vector<NodePublicKey> peers = {});
    /// The same with a challenge handed out at `now`.
    Admission admits(const NodePublicKey& key, const Address& address, Clock::time_point now) {
        return admits(key, address, now, now);
    }
    Admission logIn(const NodePublicKey& key, const Address& address, std::vector<Address> offered,
                    Clock::time_point now) {
        return logIn(key, address, std::move(offered), now, now);
    }

    /// The key's current login, or null. What these two give stays valid until the table is
    /// asked again at a later time or takes a login.
    const Login* find(const NodePublicKey& key, Clock::time_point now);
    /// The current login at `address`, or null.
    const Login* at(const Address& address, Clock::time_point now);

    /// Keeps `attachment` with the current login at `address` until that login is forgotten or
    /// replaced (a renewal keeps it); nothing when no login is there.
    void attach(const Address& address, std::shared_ptr<void> attachment, Clock::time_point now);

    /// Notes that the login at `from` looked `key` up; nothing when `from` is not logged in.
    void noteLookup(const Address& from, const NodePublicKey& key, Clock::time_point now);
    /// The two ends of one datagram of `bytes` bytes that the login at `from` asks to have
    /// forwarded to `key`: both logged in, one of them has looked the other up, and the sender
    /// has that much left of its allowance, which this takes. Absent otherwise.
    struct Forward {
        const Login* from = nullptr;
        const Login* to = nullptr;
        /// Whether the receiver named the sender as its peer.
        bool listed = false;
        /// How many of the peers it named sent the receiver datagrams lately, this one counted.
        std::size_t receiverPeers = 1;
    };
    std::optional<Forward> forward(const Address& from, const NodePublicKey& key, std::size_t bytes,
                                   Clock::time_point now);

    /// Logins held, lapsed ones not yet forgotten included.
    std::size_t size() const { return byKey_.size(); }

    /// The network an address counts against: the /24 of an IPv4 address (also when written
    /// as an IPv4-mapped IPv6 address), the /64 of an IPv6 address.
    using Source = std::array<std::uint8_t, 9>;
    static Source sourceOf(const Address& address);
    /// Every network an address counts against, narrowest first: the /24 of an IPv4 address;
    /// the /64, /56 and /48 of an IPv6 address. Each is told apart from the others by its
    /// first byte.
    struct Networks {
        std::array<Source, 3> sources{};
        std::size_t count = 0;
    };
    static Networks networksOf(const Address& address);
    /// The address as the table keeps it: an IPv4-mapped IPv6 address (as a dual-stack socket
    /// gives an IPv4 sender's) as the IPv4 address and port it is, any other as it is. Every
    /// operation takes its addresses so, and every login's `address` is so.
    static Address canonical(const Address& address);
    /// The IP address alone (an IPv4-mapped IPv6 address as its IPv4 address).
    using Host = std::array<std::uint8_t, 17>;
    static Host hostOf(const Address& address);

private:
    using Order = std::list<Login>;
    /// A group (an IP address, or a network of `networksOf`) and a peer, whose allowance holds
    /// for all the group's logins together: the group's first byte tells its kind, then its
    /// address bytes, then the peer's key.
    using GroupTowards = std::array<std::uint8_t, 1 + 17 + 32>;

    /// A keyed hash of bytes (each table's key its own): without the key, which inputs fall
    /// together cannot be told.
    struct KeyedHash {
        std::uint64_t secret = 0;
        std::size_t bytes(std::span<const std::uint8_t> data) const;
        std::size_t operator()(const NodePublicKey& key) const { return bytes(key); }
        std::size_t operator()(const Address& address) const;
        std::size_t operator()(const Source& source) const { return bytes(source); }
        std::size_t operator()(const Host& host) const { return bytes(host); }
        std::size_t operator()(const GroupTowards& group) const { return bytes(group); }
    };

    void forgetLapsed(Clock::time_point now);
    void forget(Order::iterator login);
    /// The most logins a network may hold.
    std::size_t limitOf(const Source& source) const;

    /// The allowances of the groups a datagram from `sender` to `receiver` counts against.
    std::size_t groupAllowances(const Login& sender, const Login& receiver, Clock::time_point now,
                                std::array<Login::Allowance*, 5>& out);
    /// Lets go of group allowances that have been full for a while: one that comes back starts
    /// full, which is the same.
    void pruneGroups(Clock::time_point now);

    /// A network's part of what strangers may have forwarded to one endpoint.
    struct StrangerShare {
        Login::Allowance allowance;
        std::uint64_t window = 0;  // the receiver's window it was last counted in
    };
    StrangerShare& strangerShare(const Login& sender, const Login& receiver, Clock::time_point now);

    /// The two ends `forward` last let a datagram pass between: the datagrams of one read come
    /// in runs from one sender to one peer, and the next of such a run takes them from here
    /// instead of looking both up again (its allowance is still charged). Let go whenever what it
    /// depends on may change: a login taken or forgotten (which also moves what one looked up
    /// and its allowances), a look-up noted. The pair's allowance is the sender's last in
    /// `towards`, where `forward` left it.
    struct Route {
        Login* sender = nullptr;
        Login* receiver = nullptr;
        std::array<Login::Allowance*, 5> groups{};
        std::size_t groupCount = 0;
        /// The sender's network's share of the receiver's strangers; null: the receiver named
        /// the sender.
        StrangerShare* share = nullptr;
    };
    Route route_;

    Options options_;
    /// Oldest renewal first.
    Order order_;
    std::unordered_map<NodePublicKey, Order::iterator, KeyedHash> byKey_;
    std::unordered_map<Address, Order::iterator, KeyedHash> byAddress_;
    std::unordered_map<Source, std::size_t, KeyedHash> perSource_;
    std::unordered_map<Host, std::size_t, KeyedHash> perHost_;
    std::unordered_map<GroupTowards, Login::Allowance, KeyedHash> groups_;
    std::unordered_map<GroupTowards, StrangerShare, KeyedHash> shares_;
    std::size_t pruneGroupsAt_ = 4'096;
};

}  // namespace quillmere
