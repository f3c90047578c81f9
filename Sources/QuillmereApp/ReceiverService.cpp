/*
 * Passes the `ReceiverService` calls straight on to one `InboxReceiver`, made in the constructor
 * and held until the adapter goes. The adapter keeps no state besides that pointer, so errors
 * thrown by the receiver reach the caller unchanged. Stopping is the one call that fans out into
 * several.
 */
#include "QuillmereApp/ReceiverService.hpp"

#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

InboxReceiverAdapter::InboxReceiverAdapter(std::shared_ptr<Store> store, Identity identity,
                                           ReportHandler onReport)
    : receiver_(InboxReceiver::make(std::move(store), std::move(identity), std::move(onReport))) {}

// The receiver is shared and `receiver()` hands the pointer out, so another holder may outlive the
// adapter: the work is ended here instead of being left to the last owner.
InboxReceiverAdapter::~InboxReceiverAdapter() { stop(); }

void InboxReceiverAdapter::start(const Box& box) { receiver_->start(box); }

void InboxReceiverAdapter::stop() {
    // Both carriers and the server are stopped before the scan loop, which ends last.
    receiver_->stopTailnet();
    receiver_->stopP2P();
    receiver_->stopServer();
    receiver_->stop();
}

InboxReceiver::Report InboxReceiverAdapter::scan() { return receiver_->scan(); }

void InboxReceiverAdapter::startServer(std::uint16_t port, bool advertise,
                                       const RemoteRequests& remote, ServerStateHandler onState) {
    receiver_->startServer(port, advertise, remote, std::move(onState));
}

void InboxReceiverAdapter::startTailnet(const TailnetConfig& config, std::uint16_t port,
                                        CarrierStateHandler onState) {
    receiver_->startTailnet(config, port, std::move(onState));
}

void InboxReceiverAdapter::stopTailnet() { receiver_->stopTailnet(); }

void InboxReceiverAdapter::startP2P(std::uint16_t port, CarrierStateHandler onState) {
    receiver_->startP2P(port, std::move(onState));
}

void InboxReceiverAdapter::stopP2P() { receiver_->stopP2P(); }
void InboxReceiverAdapter::approve(const Card& card) { receiver_->approve(card); }
void InboxReceiverAdapter::decline(const Card& card) { receiver_->decline(card); }
void InboxReceiverAdapter::remove(const std::string& deviceID) { receiver_->remove(deviceID); }
void InboxReceiverAdapter::setMirror(const std::string& deviceID, bool enabled) {
    receiver_->setMirror(deviceID, enabled);
}

}  // namespace quillmere
