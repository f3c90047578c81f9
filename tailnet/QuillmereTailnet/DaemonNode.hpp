#pragma once

#include <mutex>
#include <optional>

#include "QuillmereTailnet/TailnetNode.hpp"

namespace quillmere {

/// The node of the system's tailnet daemon, reached through its local API over its unix socket
/// (QUILLMERE_TAILSCALED_SOCKET, else the daemon's usual socket paths). The daemon is the one
/// node of this computer: its host name, coordination server and keys are the daemon's own, so
/// the host-name and control settings are not applied, and the state folder holds nothing of
/// it. Listening binds the node's tailnet address; dialling goes through the operating system,
/// whose resolver knows the tailnet's names.
class DaemonNode : public TailnetNode {
public:
    explicit DaemonNode(TailnetSettings settings);

    std::string libraryName() const override { return "tailscaled"; }
    void start() override;
    void openClient() override;
    TailnetStatus status() override;
    std::unique_ptr<TailnetListener> listen(asio::any_io_executor executor,
                                            std::uint16_t port) override;
    asio::awaitable<asio::ip::tcp::socket>
    dial(std::string target, std::chrono::steady_clock::duration deadline) override;
    void close() override {}

    /// The socket this node talks to.
    const std::string& socketPath() const { return socket_; }

    /// The status document of the local API as a snapshot.
    static TailnetStatus parseStatus(const std::string& body);

private:
    std::string call(const std::string& method, const std::string& path,
                     const std::string& body = {});

    TailnetSettings settings_;
    std::string socket_;
    std::mutex lock_;
    bool started_ = false;
    std::optional<std::string> startError_;
    bool loginAsked_ = false;
};

}  // namespace quillmere
