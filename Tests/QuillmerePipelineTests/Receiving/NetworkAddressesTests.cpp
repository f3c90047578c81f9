/*
 * Checks which http addresses are offered for reaching this computer on a given port. The pure
 * function is fed made-up interface entries, built by v4 and v6, and must put the local name first
 * and then the usable IPv4 addresses in their given order, without repeats. A second test reads
 * the real interfaces of the system and checks that loopback is present there but absent from the
 * result.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/NetworkAddresses.hpp"

namespace quillmere {
namespace {

using Entry = NetworkAddresses::Entry;

Entry v4(const std::string& name, const char* address, bool up = true, bool loopback = false) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    sockaddr_storage storage{};
    // sockaddr_storage is large enough for either family and has the family field in the same
    // place, so after the copy ss_family reads AF_INET. The zeroed remainder keeps the entry well
    // defined.
    std::memcpy(&storage, &in, sizeof in);
    return Entry{name, storage, up, loopback};
}

// These entries are up and not loopback, which leaves the address family as the reason to skip
// them.
Entry v6(const std::string& name, const char* address) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in.sin6_addr);
    sockaddr_storage storage{};
    std::memcpy(&storage, &in, sizeof in);
    return Entry{name, storage, true, false};
}

TEST(NetworkAddressesTests, LocalNameFirstThenUsableIPv4AddressesInOrder) {
    struct Case {
        std::string name;
        std::optional<std::string> localName;
        std::optional<std::vector<Entry>> interfaces;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"local name and two interfaces",
         "studio",
         std::vector<Entry>{v4("eth0", "192.168.1.20"), v4("wlan0", "10.0.0.5")},
         {"http://studio.local:8124", "http://192.168.1.20:8124", "http://10.0.0.5:8124"}},
        {"no local name: addresses only",
         std::nullopt,
         std::vector<Entry>{v4("eth0", "192.168.1.20")},
         {"http://192.168.1.20:8124"}},
        {"loopback, down, link-local, IPv6 and address-less entries add nothing",
         std::nullopt,
         std::vector<Entry>{v4("lo", "127.0.0.1", true, true), v4("eth1", "192.168.9.9", false),
                            v4("eth2", "169.254.10.1"), v6("eth0", "fe80::1"),
                            v6("eth0", "2001:db8::1"), Entry{"tun0", std::nullopt, true, false}},
         {}},
        {"an address on two interfaces is listed once",
         std::nullopt,
         std::vector<Entry>{v4("eth0", "192.168.1.20"), v4("br0", "192.168.1.20"),
                            v4("wlan0", "10.0.0.5")},
         {"http://192.168.1.20:8124", "http://10.0.0.5:8124"}},
        {"169.254 only as a prefix",
         std::nullopt,
         std::vector<Entry>{v4("eth0", "10.169.254.1")},
         {"http://10.169.254.1:8124"}},
        {"unreadable interface list", "studio", std::nullopt, {"http://studio.local:8124"}},
        {"an empty local name counts as none", "", std::vector<Entry>{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NetworkAddresses::list(8124, c.localName, c.interfaces), c.expected);
    }
    // Port 0 gets no special treatment and is written out like the others.
    EXPECT_EQ(NetworkAddresses::list(0, std::nullopt, std::vector<Entry>{v4("e", "10.1.2.3")}),
              std::vector<std::string>{"http://10.1.2.3:0"});
}

TEST(NetworkAddressesTests, SystemListHasTheLoopbackInterfaceButNeverListsIt) {
    const auto interfaces = NetworkAddresses::interfaces();
    ASSERT_TRUE(interfaces);
    // Finding an IPv4 loopback entry in the raw list shows that the filter had something to
    // remove; otherwise the loop below would prove nothing.
    bool sawLoopback = false;
    for (const auto& entry : *interfaces)
        sawLoopback =
            sawLoopback || (entry.loopback && entry.address && entry.address->ss_family == AF_INET);
    EXPECT_TRUE(sawLoopback);
    for (const auto& address : NetworkAddresses::current(8124)) {
        EXPECT_EQ(address.find("127."), std::string::npos) << address;
        // rfind with position 0 can match at the very start alone, which makes it a prefix test.
        EXPECT_EQ(address.rfind("http://", 0), 0u) << address;
    }
}

}  // namespace
}  // namespace quillmere
