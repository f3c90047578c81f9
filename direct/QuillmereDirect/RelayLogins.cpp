#include "QuillmereDirect/RelayLogins.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include <sys/socket.h>

namespace quillmere {

namespace {

/// MurmurHash3's finalizer: a bijection of 64 bits in which every input bit reaches every
/// output bit.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::uint64_t randomSecret() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

std::size_t RelayLogins::KeyedHash::bytes(std::span<const std::uint8_t> data) const {
    // Eight bytes at a time, read as one big-endian word (the relay hashes a key and an address
    // for every datagram it forwards); the last word takes what is left.
    std::uint64_t h = mix(secret ^ data.size());
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + i, sizeof word);
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        h = mix(h ^ word) + secret;
    }
    if (i < data.size()) {
        std::uint64_t word = 0;
        for (; i < data.size(); ++i)
            word = (word << 8) | data[i];
        h = mix(h ^ word) + secret;
    }
    return static_cast<std::size_t>(h);
}

std::size_t RelayLogins::KeyedHash::operator()(const Address& address) const {
    std::array<std::uint8_t, 16 + 4 + 2 + 1> data{};
    const auto ip = address.address();
    data[22] = ip.is_v4() ? 4 : 6;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), data.begin());
    } else {
        const auto b = ip.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), data.begin());
        const auto scope = ip.to_v6().scope_id();
        for (int i = 0; i < 4; ++i)
            data[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(scope >> (8 * i));
    }
    data[20] = static_cast<std::uint8_t>(address.port() >> 8);
    data[21] = static_cast<std::uint8_t>(address.port());
    return bytes(data);
}

RelayLogins::RelayLogins(Options options)
    : options_(options), byKey_(0, KeyedHash{randomSecret()}),
      byAddress_(0, KeyedHash{randomSecret()}), perSource_(0, KeyedHash{randomSecret()}),
      perHost_(0, KeyedHash{randomSecret()}), groups_(0, KeyedHash{randomSecret()}),
      shares_(0, KeyedHash{randomSecret()}) {}

RelayLogins::Source RelayLogins::sourceOf(const Address& address) {
    // A household behind one IPv4 address shares it anyway, while a hosting customer often has
    // a whole /24: counting the /24 keeps that customer to one share. An IPv6 host picks any
    // address of its /64 at will, so nothing narrower than the /64 limits anyone.
    Source source{};
    auto ip = address.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        const auto bytes = ip.to_v4().to_bytes();
        source[0] = 4;
        std::copy_n(bytes.begin(), 3, source.begin() + 1);
    } else {
        const auto bytes = ip.to_v6().to_bytes();
        source[0] = 6;
        std::copy_n(bytes.begin(), 8, source.begin() + 1);
    }
    return source;
}

RelayLogins::Networks RelayLogins::networksOf(const Address& address) {
    Networks networks;
    networks.sources[0] = sourceOf(address);
    networks.count = 1;
    if (networks.sources[0][0] == 6) {
        // The /56 and the /48 of the /64: the prefix cut shorter, told apart by the first byte.
        for (const auto& [tag, bytes] : {std::pair<std::uint8_t, std::size_t>{56, 7}, {48, 6}}) {
            Source wider{};
            wider[0] = tag;
            std::copy_n(networks.sources[0].begin() + 1, bytes, wider.begin() + 1);
            networks.sources[networks.count++] = wider;
        }
    }
    return networks;
}

std::size_t RelayLogins::limitOf(const Source& source) const {
    switch (source[0]) {
    case 56:
        return options_.maxPer56;
    case 48:
        return options_.maxPer48;
    default:
        return options_.maxPerSource;
    }
}

RelayLogins::Address RelayLogins::canonical(const Address& address) {
    // A dual-stack socket gives an IPv4 sender's address as ::ffff:a.b.c.d: the same sender,
    // whose logins, allowances and networks must be the ones of a.b.c.d.
    if (address.data()->sa_family != AF_INET6)
        return address;
    const auto ip = address.address().to_v6();
    if (!ip.is_v4_mapped())
        return address;
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip), address.port()};
}

RelayLogins::Host RelayLogins::hostOf(const Address& address) {
    Host host{};
    auto ip = address.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        const auto bytes = ip.to_v4().to_bytes();
        host[0] = 4;
        std::copy(bytes.begin(), bytes.end(), host.begin() + 1);
    } else {
        const auto bytes = ip.to_v6().to_bytes();
        host[0] = 6;
        std::copy(bytes.begin(), bytes.end(), host.begin() + 1);
    }
    return host;
}

void RelayLogins::forgetLapsed(Clock::time_point now) {
    // Every renewal moves its login to the back with the latest time, so the front is always
    // the first to lapse; each login is looked at here once, when it goes.
    while (!order_.empty() && now - order_.front().renewed > options_.lifetime)
        forget(order_.begin());
}

void RelayLogins::forget(Order::iterator login) {
    route_ = {};
    byKey_.erase(login->key);
    byAddress_.erase(login->address);
    const Networks networks = networksOf(login->address);
    for (std::size_t i = 0; i < networks.count; ++i) {
        const auto count = perSource_.find(networks.sources[i]);
        if (--count->second == 0)
            perSource_.erase(count);
    }
    const auto onHost = perHost_.find(hostOf(login->address));
    if (--onHost->second == 0)
        perHost_.erase(onHost);
    order_.erase(login);
}

RelayLogins::Admission RelayLogins::admits(const NodePublicKey& key, const Address& given,
                                           Clock::time_point now, Clock::time_point challenged) {
    forgetLapsed(now);
    const Address address = canonical(given);
    const auto known = byKey_.find(key);
    const auto here = byAddress_.find(address);
    if (known != byKey_.end() && known->second->address == address)
        return Admission::admitted;
    // Whoever has seen a login of the key go by could send it again from where it came, with
    // its source written in; only a challenge handed out since the key's last login can move it.
    if (known != byKey_.end() && challenged <= known->second->renewed)
        return Admission::unproven;
    // The address's login is current (lapsed ones are gone): only its own key renews it.
    if (here != byAddress_.end())
        return Admission::addressTaken;
    // A login that takes the place of the key's own does not grow the table; only a new key at
    // a free address needs room.
    if (known == byKey_.end() && here == byAddress_.end() && byKey_.size() >= options_.maxLogins)
        return Admission::tableFull;
    const Networks networks = networksOf(address);
    const Networks knownNetworks =
        known != byKey_.end() ? networksOf(known->second->address) : Networks{};
    for (std::size_t i = 0; i < networks.count; ++i) {
        const Source& source = networks.sources[i];
        const auto counted = perSource_.find(source);
        std::size_t held = counted == perSource_.end() ? 0 : counted->second;
        if (here != byAddress_.end())
            --held;  // the same source: the address is in it
        if (known != byKey_.end() && i < knownNetworks.count && knownNetworks.sources[i] == source)
            --held;
        if (held >= limitOf(source))
            return Admission::sourceFull;
    }
    // The same count for the address alone, whose ports cost nothing.
    const Host host = hostOf(address);
    const auto onHost = perHost_.find(host);
    std::size_t heldHere = onHost == perHost_.end() ? 0 : onHost->second;
    if (here != byAddress_.end())
        --heldHere;
    if (known != byKey_.end() && hostOf(known->second->address) == host)
        --heldHere;
    return heldHere >= options_.maxPerAddress ? Admission::addressFull : Admission::admitted;
}

RelayLogins::Admission RelayLogins::logIn(const NodePublicKey& key, const Address& given,
                                          std::vector<Address> offered, Clock::time_point now,
                                          Clock::time_point challenged,
                                          std::vector<NodePublicKey> peers) {
    const Address address = canonical(given);
    const Admission admission = admits(key, address, now, challenged);
    if (admission != Admission::admitted)
        return admission;
    route_ = {};
    if (const auto known = byKey_.find(key);
        known != byKey_.end() && known->second->address == address) {
        const auto login = known->second;
        // A login seen on the way and sent again renews, but says nothing new.
        if (challenged >= login->challenged) {
            login->offered = std::move(offered);
            login->peers = std::move(peers);
            login->challenged = challenged;
        }
        login->renewed = now;
        order_.splice(order_.end(), order_, login);
        return admission;
    }
    Login fresh;
    fresh.key = key;
    fresh.address = address;
    fresh.offered = std::move(offered);
    fresh.peers = std::move(peers);
    fresh.challenged = challenged;
    fresh.renewed = now;
    fresh.total = {options_.peersAtFullRate * options_.forwardDatagrams / 4,
                   options_.peersAtFullRate * options_.forwardBytes / 4, now};
    fresh.intake = fresh.total;
    fresh.strangers = {options_.strangerDatagrams / 4, options_.strangerBytes / 4, now};
    fresh.strangerWindowStart = now;
    fresh.peersWindowStart = now;
    if (const auto known = byKey_.find(key); known != byKey_.end()) {
        // A key that moved (a router gave it another port) keeps what it looked up and what
        // it has used of its allowance: moving neither cuts its connections nor refills it.
        fresh.lookedUp = std::move(known->second->lookedUp);
        fresh.total = known->second->total;
        fresh.towards = std::move(known->second->towards);
        fresh.intake = known->second->intake;
        fresh.strangers = known->second->strangers;
        forget(known->second);
    }
    const auto login = order_.insert(order_.end(), std::move(fresh));
    byKey_.emplace(key, login);
    byAddress_.emplace(address, login);
    const Networks networks = networksOf(address);
    for (std::size_t i = 0; i < networks.count; ++i)
        ++perSource_[networks.sources[i]];
    ++perHost_[hostOf(address)];
    return admission;
}

const RelayLogins::Login* RelayLogins::find(const NodePublicKey& key, Clock::time_point now) {
    forgetLapsed(now);
    const auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : &*it->second;
}

const RelayLogins::Login* RelayLogins::at(const Address& address, Clock::time_point now) {
    forgetLapsed(now);
    const auto it = byAddress_.find(canonical(address));
    return it == byAddress_.end() ? nullptr : &*it->second;
}

void RelayLogins::attach(const Address& address, std::shared_ptr<void> attachment,
                         Clock::time_point now) {
    forgetLapsed(now);
    if (const auto it = byAddress_.find(canonical(address)); it != byAddress_.end())
        it->second->attachment = std::move(attachment);
}

void RelayLogins::noteLookup(const Address& from, const NodePublicKey& key, Clock::time_point now) {
    forgetLapsed(now);
    const auto it = byAddress_.find(canonical(from));
    if (it == byAddress_.end())
        return;
    route_ = {};
    auto& keys = it->second->lookedUp;
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    keys.push_back(key);
    if (keys.size() > maxLookedUp)
        keys.erase(keys.begin());
}

std::optional<RelayLogins::Forward> RelayLogins::forward(const Address& given,
                                                         const NodePublicKey& key,
                                                         std::size_t bytes, Clock::time_point now) {
    forgetLapsed(now);
    const Address from = canonical(given);
    // The same two as the datagram before: found, and allowed to pass, as that one was.
    const bool again =
        route_.sender && route_.receiver->key == key && route_.sender->address == from;
    if (!again) {
        route_ = {};
        const auto source = byAddress_.find(from);
        const auto target = byKey_.find(key);
        if (source == byAddress_.end() || target == byKey_.end())
            return std::nullopt;
        Login& sender = *source->second;
        Login& receiver = *target->second;
        // The endpoint that dials looks the other up first; the other answers whoever reached
        // it.
        const auto looked = [](const Login& login, const NodePublicKey& other) {
            return std::find(login.lookedUp.begin(), login.lookedUp.end(), other) !=
                   login.lookedUp.end();
        };
        if (!looked(sender, receiver.key) && !looked(receiver, sender.key))
            return std::nullopt;
        if (groups_.size() + shares_.size() >= pruneGroupsAt_)
            pruneGroups(now);
        route_ = {&sender, &receiver, {}, 0, nullptr};
        route_.groupCount = groupAllowances(sender, receiver, now, route_.groups);
        if (std::find(receiver.peers.begin(), receiver.peers.end(), sender.key) ==
            receiver.peers.end())
            route_.share = &strangerShare(sender, receiver, now);
    }
    Login& sender = *route_.sender;
    Login& receiver = *route_.receiver;
    // Each allowance holds a quarter of a second's worth, or `least` if that is more.
    const auto topUp = [now](Login::Allowance& a, double datagrams, double bytes,
                             double leastDatagrams = 0, double leastBytes = 0) {
        const double elapsed = std::chrono::duration<double>(now - a.toppedUp).count();
        if (elapsed > 0) {
            a.datagrams = std::min(std::max(datagrams / 4, leastDatagrams),
                                   a.datagrams + elapsed * datagrams);
            a.bytes = std::min(std::max(bytes / 4, leastBytes), a.bytes + elapsed * bytes);
            a.toppedUp = now;
        }
    };
    auto& towards = sender.towards;
    auto pair = again ? towards.end() - 1
                      : std::find_if(towards.begin(), towards.end(),
                                     [&](const auto& t) { return t.first == receiver.key; });
    if (pair == towards.end()) {
        if (towards.size() >= maxTowards)
            towards.erase(towards.begin());
        towards.emplace_back(receiver.key, Login::Allowance{options_.forwardDatagrams / 4,
                                                            options_.forwardBytes / 4, now});
        pair = towards.end() - 1;
    } else if (pair != towards.end() - 1) {
        std::rotate(pair, pair + 1, towards.end());
        pair = towards.end() - 1;
    }
    auto& own = pair->second;
    topUp(own, options_.forwardDatagrams, options_.forwardBytes);
    topUp(sender.total, options_.peersAtFullRate * options_.forwardDatagrams,
          options_.peersAtFullRate * options_.forwardBytes);
    const auto size = static_cast<double>(bytes);
    if (own.datagrams < 1 || own.bytes < size || sender.total.datagrams < 1 ||
        sender.total.bytes < size)
        return std::nullopt;
    for (std::size_t i = 0; i < route_.groupCount; ++i) {
        auto& group = *route_.groups[i];
        topUp(group, options_.forwardDatagrams, options_.forwardBytes);
        if (group.datagrams < 1 || group.bytes < size)
            return std::nullopt;
    }
    auto& intake = receiver.intake;
    topUp(intake, options_.peersAtFullRate * options_.forwardDatagrams,
          options_.peersAtFullRate * options_.forwardBytes);
    if (intake.datagrams < 1 || intake.bytes < size)
        return std::nullopt;
    StrangerShare* const share = route_.share;
    if (share) {
        // The window of a second in which the networks that send strangers' datagrams are
        // counted; each network's share is the strangers' allowance over the most counted in
        // this window or the one before, so that a network that just began sending is counted
        // at once and one that stopped a moment ago still is.
        if (now - receiver.strangerWindowStart >= std::chrono::seconds(1)) {
            receiver.strangersBefore = now - receiver.strangerWindowStart >= std::chrono::seconds(2)
                                           ? 0
                                           : receiver.strangersNow;
            receiver.strangersNow = 0;
            receiver.strangerWindowStart = now;
            ++receiver.strangerWindow;
        }
        if (share->window != receiver.strangerWindow) {
            share->window = receiver.strangerWindow;
            ++receiver.strangersNow;
        }
        // One share more than the networks counted is left over: what the others cannot spend
        // gathers in the strangers' allowance for a network that has only just begun, whose
        // first datagrams would otherwise find it spent.
        const double networks = static_cast<double>(
            std::max<std::size_t>({receiver.strangersNow, receiver.strangersBefore, 1}) + 1);
        topUp(receiver.strangers, options_.strangerDatagrams, options_.strangerBytes);
        // Two full datagrams in hand at the least, so that a handshake's first flight passes
        // however many networks share the allowance.
        topUp(share->allowance, options_.strangerDatagrams / networks,
              options_.strangerBytes / networks, 2, 2.0 * 1500);
        if (share->allowance.datagrams < 1 || share->allowance.bytes < size)
            return std::nullopt;
        // A network spends its share on what it sends, forwarded or not: one that floods keeps
        // its share spent, and cannot take up what the others left over.
        share->allowance.datagrams -= 1;
        share->allowance.bytes -= size;
        if (receiver.strangers.datagrams < 1 || receiver.strangers.bytes < size)
            return std::nullopt;
        receiver.strangers.datagrams -= 1;
        receiver.strangers.bytes -= size;
    }
    intake.datagrams -= 1;
    intake.bytes -= size;
    own.datagrams -= 1;
    own.bytes -= size;
    sender.total.datagrams -= 1;
    sender.total.bytes -= size;
    for (std::size_t i = 0; i < route_.groupCount; ++i) {
        route_.groups[i]->datagrams -= 1;
        route_.groups[i]->bytes -= size;
    }
    if (share)
        return Forward{&sender, &receiver, false, 1};
    // The receiver's peers that sent it something, counted over windows of a second as the
    // strangers' networks are: the relay reads each of them the less at a time the more there
    // are, so that an endpoint with many takes no more of the relay than one with one.
    if (now - receiver.peersWindowStart >= std::chrono::seconds(1)) {
        receiver.peersBefore =
            now - receiver.peersWindowStart >= std::chrono::seconds(2) ? 0 : receiver.peersNow;
        receiver.peersNow = 0;
        receiver.peersWindowStart = now;
        ++receiver.peersWindow;
    }
    if (own.window != receiver.peersWindow) {
        own.window = receiver.peersWindow;
        ++receiver.peersNow;
    }
    return Forward{&sender, &receiver, true,
                   std::max<std::size_t>({receiver.peersNow, receiver.peersBefore, 1})};
}

RelayLogins::StrangerShare& RelayLogins::strangerShare(const Login& sender, const Login& receiver,
                                                       Clock::time_point now) {
    // One share for the widest network the sender counts against (an IPv4 /24, an IPv6 /48):
    // a site's many /64s are one stranger.
    const Networks networks = networksOf(sender.address);
    const Source& network = networks.sources[networks.count - 1];
    GroupTowards key{};
    key[0] = 2;
    std::copy(network.begin(), network.end(), key.begin() + 1);
    std::copy(receiver.key.begin(), receiver.key.end(), key.begin() + 18);
    // A share seen anew starts full, as a login's allowances do: its first top-up fills it.
    return shares_.try_emplace(key, StrangerShare{{0, 0, now - std::chrono::seconds(1)}, 0})
        .first->second;
}

std::size_t RelayLogins::groupAllowances(const Login& sender, const Login& receiver,
                                         Clock::time_point now,
                                         std::array<Login::Allowance*, 5>& out) {
    // The first byte tells an address from a network, whose bytes could otherwise be the same.
    const auto group = [&](std::uint8_t kind, std::span<const std::uint8_t> id) {
        GroupTowards key{};
        key[0] = kind;
        std::copy(id.begin(), id.end(), key.begin() + 1);
        std::copy(receiver.key.begin(), receiver.key.end(), key.begin() + 18);
        // A group seen anew starts with a quarter of a second in hand, as a login does.
        return &groups_
                    .try_emplace(key, Login::Allowance{options_.forwardDatagrams / 4,
                                                       options_.forwardBytes / 4, now})
                    .first->second;
    };
    std::size_t count = 0;
    out[count++] = group(0, hostOf(sender.address));
    const Networks networks = networksOf(sender.address);
    for (std::size_t i = 0; i < networks.count; ++i)
        out[count++] = group(1, networks.sources[i]);
    return count;
}

void RelayLogins::pruneGroups(Clock::time_point now) {
    // A quarter of a second refills any allowance; one untouched for a second is full.
    route_ = {};
    for (auto it = groups_.begin(); it != groups_.end();)
        it =
            now - it->second.toppedUp > std::chrono::seconds(1) ? groups_.erase(it) : std::next(it);
    // A stranger's share fills more slowly the more networks share the allowance: one is let
    // go only once it is surely full again, or its network long uncounted.
    for (auto it = shares_.begin(); it != shares_.end();)
        it = now - it->second.allowance.toppedUp > std::chrono::seconds(4) ? shares_.erase(it)
                                                                           : std::next(it);
    pruneGroupsAt_ = std::max<std::size_t>(4'096, 2 * (groups_.size() + shares_.size()));
}

}  // namespace quillmere
