#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "QuillmereTransfer/Box/Box.hpp"

namespace quillmere {

struct Card;

/// The hand-over folder as the receiver uses it: the operations of `Box` that a scan pass and
/// the device decisions call, each forwarding to the folder by default. The receiver holds the
/// folder through this class so that tests can stand in for a cloud drive that is still
/// downloading, or for a folder that cannot be written, by overriding single operations.
class ReceiverBox {
public:
    explicit ReceiverBox(Box box) : box_(std::move(box)) {}
    virtual ~ReceiverBox() = default;

    /// The folder itself (its root), for the router and for failure texts.
    const Box& box() const { return box_; }

    virtual void publish(const Card& card) const { box_.publish(card); }
    virtual std::vector<Card> requests(std::string_view libraryID) const {
        return box_.requests(libraryID);
    }
    virtual void approve(const Card& card, std::string_view libraryID) const {
        box_.approve(card, libraryID);
    }
    virtual void decline(std::string_view senderID, std::string_view libraryID) const {
        box_.decline(senderID, libraryID);
    }
    virtual void revoke(std::string_view senderID, std::string_view libraryID) const {
        box_.revoke(senderID, libraryID);
    }
    virtual std::vector<Box::Item> envelopes(std::string_view libraryID,
                                             std::string_view senderID) const {
        return box_.envelopes(libraryID, senderID);
    }
    virtual std::filesystem::path putMirror(const std::vector<std::uint8_t>& data,
                                            std::string_view libraryID, std::string_view deviceID,
                                            std::int64_t generation, std::int64_t seq) const {
        return box_.putMirror(data, libraryID, deviceID, generation, seq);
    }
    virtual std::int64_t pendingMirrors(std::string_view libraryID,
                                        std::string_view deviceID) const {
        return box_.pendingMirrors(libraryID, deviceID);
    }
    virtual void clearMirrors(std::string_view libraryID, std::string_view deviceID,
                              std::int64_t before) const {
        box_.clearMirrors(libraryID, deviceID, before);
    }

private:
    Box box_;
};

}  // namespace quillmere
