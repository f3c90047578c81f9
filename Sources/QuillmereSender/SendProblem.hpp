#pragma once

#include <optional>
#include <string>

#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

namespace quillmere {

/// What the sender's status says about its link to the library, as far as it keeps the recorder
/// from sending: the paired library's card, whether it answers, whether its key changed, the
/// pairing state it reports and the error of the last cycle.
struct SendState {
    std::optional<Card> library;
    bool reachable = false;
    bool keyChanged = false;
    Box::PairingStatus libraryStatus = Box::PairingStatus::none;
    std::optional<std::string> sendError;
    bool operator==(const SendState&) const = default;
};

/// The text that says what keeps the recorder from sending, absent when nothing does: no library
/// saved, the library out of reach, its key changed, not registered there, waiting for approval,
/// or (approved) the last cycle's error. The first of these that applies wins.
std::optional<std::string> sendProblem(const SendState& state);

}  // namespace quillmere
