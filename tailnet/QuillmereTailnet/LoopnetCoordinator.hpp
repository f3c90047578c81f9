#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::loopnet {

/// The coordination server of the loopback test tailnet: HTTP with JSON bodies on 127.0.0.1,
/// port chosen by the system, served on a thread of its own. A test tool, never a default for
/// users.
///
/// A node polls POST /machine/poll with {"key": its secret node key, "hostname": …, and
/// "authkey" when it has one}. The first poll registers it: it gets the next address 100.64.0.N,
/// the DNS name "<host><suffix>" (a taken host name gets "-1", "-2", …) and a data-plane
/// address 127.100.x.N. Without a valid pre-authorised key it stays "NeedsLogin" with a sign-in
/// link (GET /login/<token>) until that link is opened; then, when approval is required,
/// "NeedsMachineAuth" until an administrator approves it; then "Running". Every answer carries
/// the node's own record and every other machine (peers); running nodes also get the tailnet
/// key that authenticates data-plane preambles.
///
/// Administration (for tests and for the program's operator): POST /admin/approve {"host"},
/// POST /admin/rotate {"host"} (a new sign-in link), POST /admin/peer {"host", "online"} (a
/// listed machine that never dials), GET /admin/nodes.
class Coordinator {
public:
    struct Options {
        bool requireApproval = false;
        std::vector<std::string> authKeys;  // pre-authorised keys: they skip the sign-in link
    };
    /// What the coordinator knows of one machine.
    struct Machine {
        std::string hostName;
        std::string dnsName;
        std::string address;      // 100.64.0.N
        std::string dataAddress;  // 127.100.x.N; empty for machines added with `addPeer`
        std::string state;        // "NeedsLogin", "NeedsMachineAuth", "Running"
        std::string authURL;      // while "NeedsLogin"
        int polls = 0;
    };

    Coordinator();
    explicit Coordinator(Options options);
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;
    ~Coordinator();

    std::uint16_t port() const;
    /// "http://127.0.0.1:<port>"
    std::string url() const;

    /// The machine registered under that host name (as reported), if any.
    std::optional<Machine> machine(const std::string& hostName) const;
    /// Opens the machine's current sign-in link as a browser would; false when it has none.
    bool openLogin(const std::string& hostName);
    /// Gives a machine waiting for sign-in a new link.
    bool rotateLogin(const std::string& hostName);
    /// Approves a machine waiting for approval.
    bool approve(const std::string& hostName);
    /// A machine that is listed to every node but never polls.
    void addPeer(const std::string& hostName, bool online);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::loopnet
