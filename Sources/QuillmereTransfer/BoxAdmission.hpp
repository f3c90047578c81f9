#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "QuillmereCore/Date.hpp"
#include "QuillmereTransfer/BoxHTTP.hpp"
#include "QuillmereTransfer/BoxService.hpp"

namespace quillmere::BoxHTTP {

/// Largest body anybody may send: room for the largest pairing card and a little more. Only a
/// request whose head names an approved sender may announce more, and only on the routes that
/// need it.
inline constexpr std::size_t maxStrangerBody = 16'384;

/// What the library agrees to read of one request, decided from its head alone, before a byte
/// of its body is taken. The signature covers the body, so it cannot be checked yet: "trusted"
/// only says that the head names an approved device, with a signing time within the clock
/// window and a signature of the right form. The router still checks the signature once the
/// body is in.
struct Admission {
    /// Largest body the request may announce.
    std::size_t maxBody = maxStrangerBody;
    /// The head names an approved sender in time; such requests keep their connection slots.
    bool trusted = false;
    /// The approved sender's id, when trusted.
    std::string sender;
    /// The answer to a request that announces more than `maxBody`: the one the router would
    /// give it (400 for a pairing card, 401 for a signed route without an approved sender, 413
    /// otherwise).
    Response refusal;

    bool operator==(const Admission&) const = default;
};

/// The admission of a request from its head (method, target and header fields; the body is not
/// looked at) at the library's time `now`. Asks `service.approved` about the sender named in the
/// head; a failing lookup counts as not approved. Never throws.
///
/// Limits: the pairing request and every unsigned or unknown route take `maxStrangerBody`; a
/// command from an approved sender takes `maxCommand`; an envelope upload from an approved sender
/// takes `maxEnvelope`; every other signed route takes `maxStrangerBody`.
Admission admission(const Service& service, const Request& head, Date now);

}  // namespace quillmere::BoxHTTP
