#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

namespace quillmere {

/// What the main application's model asks of the receiving service. Every call blocks until
/// the receiver has done it, so the model makes them off the main thread, one after another.
/// The state callbacks may be called from any thread.
class ReceiverService {
public:
    using Report = InboxReceiver::Report;
    using CarrierState = InboxReceiver::CarrierState;
    using ReportHandler = std::function<void(const Report&)>;
    using CarrierStateHandler = std::function<void(const CarrierState&)>;
    using ServerStateHandler = std::function<void(const std::string&)>;

    virtual ~ReceiverService() = default;

    /// (Re)starts the scan loop over the hand-over folder.
    virtual void start(const Box& box) = 0;
    /// Ends the scan loop and stops the server and both carriers.
    virtual void stop() = 0;
    /// One pass now.
    virtual Report scan() = 0;
    /// Replaces the HTTP server; throws when it cannot listen.
    virtual void startServer(std::uint16_t port, bool advertise, const RemoteRequests& remote,
                             ServerStateHandler onState) = 0;
    virtual void startTailnet(const TailnetConfig& config, std::uint16_t port,
                              CarrierStateHandler onState) = 0;
    virtual void stopTailnet() = 0;
    virtual void startP2P(std::uint16_t port, CarrierStateHandler onState) = 0;
    virtual void stopP2P() = 0;

    // The user's device decisions; each throws the store's or the folder's error.
    virtual void approve(const Card& card) = 0;
    virtual void decline(const Card& card) = 0;
    virtual void remove(const std::string& deviceID) = 0;
    virtual void setMirror(const std::string& deviceID, bool enabled) = 0;
};

/// The real `InboxReceiver` behind `ReceiverService`. Going away, it stops what it started.
class InboxReceiverAdapter : public ReceiverService {
public:
    InboxReceiverAdapter(std::shared_ptr<Store> store, Identity identity, ReportHandler onReport);
    ~InboxReceiverAdapter() override;

    void start(const Box& box) override;
    void stop() override;
    Report scan() override;
    void startServer(std::uint16_t port, bool advertise, const RemoteRequests& remote,
                     ServerStateHandler onState) override;
    void startTailnet(const TailnetConfig& config, std::uint16_t port,
                      CarrierStateHandler onState) override;
    void stopTailnet() override;
    void startP2P(std::uint16_t port, CarrierStateHandler onState) override;
    void stopP2P() override;
    void approve(const Card& card) override;
    void decline(const Card& card) override;
    void remove(const std::string& deviceID) override;
    void setMirror(const std::string& deviceID, bool enabled) override;

    const std::shared_ptr<InboxReceiver>& receiver() const { return receiver_; }

private:
    std::shared_ptr<InboxReceiver> receiver_;
};

}  // namespace quillmere
