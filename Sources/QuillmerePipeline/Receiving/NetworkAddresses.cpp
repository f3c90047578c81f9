/*
 * Turns the machine's interface list and its mDNS host name into URLs for one port. The system is
 * queried in current() and interfaces(), while list() works only from its arguments, so its
 * filtering can be exercised with made-up entries. Data flows from getifaddrs through copied Entry
 * values into the finished strings, and no state is kept between calls.
 */
#include "QuillmerePipeline/Receiving/NetworkAddresses.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include "QuillmerePipeline/Receiving/AvahiAdvertiser.hpp"

namespace quillmere {

namespace {

struct InterfaceListFree {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

}  // namespace

std::vector<std::string> NetworkAddresses::current(std::uint16_t port) {
    return list(port, AvahiAdvertiser::daemonHostName(), interfaces());
}

std::vector<std::string>
NetworkAddresses::list(std::uint16_t port, const std::optional<std::string>& localHostName,
                       const std::optional<std::vector<Entry>>& interfaces) {
    const std::string suffix = ":" + std::to_string(port);
    std::vector<std::string> addresses;
    if (localHostName && !localHostName->empty())
        addresses.push_back("http://" + *localHostName + ".local" + suffix);
    // An unreadable interface list still leaves the host name's URL, if there is one.
    if (!interfaces)
        return addresses;
    std::vector<std::string> taken;
    for (const auto& entry : *interfaces) {
        if (!entry.address || entry.address->ss_family != AF_INET || !entry.up || entry.loopback)
            continue;
        std::array<char, 1025> host{};
        // NI_NUMERICHOST yields the dotted address itself, with no name lookup; an entry that
        // cannot be formatted is skipped.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&*entry.address), sizeof(sockaddr_in),
                        host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const std::string text(host.data());
        if (text.rfind("169.254.", 0) == 0 ||
            std::find(taken.begin(), taken.end(), text) != taken.end())
            continue;
        taken.push_back(text);
        addresses.push_back("http://" + text + suffix);
    }
    return addresses;
}

std::optional<std::vector<NetworkAddresses::Entry>> NetworkAddresses::interfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return std::nullopt;
    // Frees the system's list on every way out, so each entry has to copy what it keeps.
    const std::unique_ptr<ifaddrs, InterfaceListFree> list(raw);
    std::vector<Entry> entries;
    for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
        Entry entry;
        entry.interface = it->ifa_name ? it->ifa_name : "";
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        if (it->ifa_addr) {
            sockaddr_storage storage{};
            // The copy length follows the family, because reading a whole sockaddr_storage could
            // run past the end of a shorter source address. Families other than IPv4 and IPv6 may
            // be cut short here; list() looks only at their family and skips them.
            const std::size_t size = it->ifa_addr->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                                     : it->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                          : sizeof(sockaddr);
            std::memcpy(&storage, it->ifa_addr, size);
            entry.address = storage;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quillmere
