#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/UsedSignatures.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere::BoxHTTP {

/// Largest body anybody may send: room for the largest pairing card and a little more. Only a
/// request whose head names an approved sender may announce more, and only on the routes that
/// need it.
inline constexpr std::size_t maxStrangerBody = 16'384;

/// What the head's own signature says, checked before a byte of the body is read.
enum class HeadCheck {
    missing,   // no head signature, or a sender that is not approved: read as a stranger's
    good,      // signed by the approved sender, in time, never seen before
    forged,    // a head signature that does not verify, or a malformed nonce
    replayed,  // a good signature taken before
    stale,     // a signing time outside the clock window
    busy,      // a good signature that the record has no room for just now
};

/// Checks the head signature of `head` (method, target, time, announced Content-Length and
/// nonce) against the approved card of the sender it names. With `used`, a good head is recorded
/// there (as admitted: the router's answer to it is the same request) and a head recorded before
/// is `replayed`. Never throws: a failing lookup or a card that cannot be used counts as not
/// approved.
HeadCheck checkHead(const Service& service, const Request& head, Date now, UsedSignatures* used);

/// What the library agrees to read of one request, decided from its head alone, before a byte
/// of its body is taken. "Trusted" says that the head carries the approved sender's own head
/// signature, fresh and in time: a stranger who has watched the recorder's traffic cannot make
/// one. The router still checks the body's signature once the body is in.
struct Admission {
    /// Largest body the request may announce.
    std::size_t maxBody = maxStrangerBody;
    /// Answered with `refusal` at once, whatever it announces: a forged, replayed or stale head
    /// signature.
    bool refused = false;
    /// The head is the approved sender's; such requests keep their connection slots.
    bool trusted = false;
    /// The approved sender's id, when trusted.
    std::string sender;
    /// The answer may be a large body (a conversation's audio, a mirror batch): only such a
    /// request is held to its sender's share of large answers being written, so that a recorder
    /// reading audio never has its own uploads, commands or status refused for it.
    bool mayAnswerLarge = true;
    /// The answer to a request that announces more than `maxBody`: the one the router would
    /// give it (400 for a pairing card, 401 for a signed route without an approved sender, 413
    /// otherwise).
    Response refusal;

    bool operator==(const Admission&) const = default;
};

/// The admission of a request from its head (method, target and header fields; the body is not
/// looked at) at the library's time `now`, with `checkHead` (recording good heads in `used`
/// when given). Never throws.
///
/// Limits: the pairing request and every unsigned or unknown route take `maxStrangerBody`; a
/// command with a good head takes `maxCommand`; an envelope upload with a good head takes
/// `maxEnvelope`; every other signed route, and every head without a head signature (a recorder
/// of an older version among them), takes `maxStrangerBody`. A forged, replayed or stale head
/// signature on a signed route is refused 401 at once, and one the record has no room for 503.
/// A Content-Length that is not 1 to 19 digits, or a field name ending in white space, is
/// refused 400. Only GET of one conversation's audio or of one mirror batch may answer large.
Admission admission(const Service& service, const Request& head, Date now,
                    UsedSignatures* used = nullptr);

}  // namespace quillmere::BoxHTTP
