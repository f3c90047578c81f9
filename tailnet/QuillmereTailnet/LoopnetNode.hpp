#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "QuillmereTailnet/TailnetNode.hpp"

namespace quillmere {

/// A node of the loopback test tailnet (see loopnet::Coordinator): registration and status
/// through the coordinator on 127.0.0.1, connections on the node's own data-plane address
/// 127.100.x.y behind an authenticated preamble. Its secret node key ("node.key") and its
/// sign-in record ("signin.json") stay in the state folder, both mode 0600; the auth key is sent
/// to the coordinator and never stored.
class LoopnetNode : public TailnetNode {
public:
    explicit LoopnetNode(TailnetSettings settings);
    ~LoopnetNode() override;

    std::string libraryName() const override { return "loopnet"; }
    void start() override;
    void openClient() override;
    TailnetStatus status() override;
    std::unique_ptr<TailnetListener> listen(asio::any_io_executor executor,
                                            std::uint16_t port) override;
    asio::awaitable<asio::ip::tcp::socket>
    dial(std::string target, std::chrono::steady_clock::duration deadline) override;
    void close() override;

    /// What the node last learnt from the coordinator, for its listeners and dials.
    struct View {
        std::string address;                          // own tailnet address
        std::string dataAddress;                      // own data-plane address
        std::string tailnetKey;                       // empty until running
        std::map<std::string, std::string> peerData;  // peer tailnet address → data address
        std::map<std::string, std::string> names;     // host name, DNS name (with and without
                                                      // the final "."), first label → address
    };
    View view() const;

private:
    TailnetStatus poll();
    void refreshLoop();

    TailnetSettings settings_;
    std::string nodeKey_;
    std::optional<std::string> startError_;
    bool started_ = false;
    std::mutex startLock_;

    mutable std::mutex lock_;
    View view_;
    bool recorded_ = false;

    std::atomic<bool> stopping_{false};
    std::thread refresher_;
};

}  // namespace quillmere
