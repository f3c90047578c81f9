#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxRemote.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere {

/// The recorder's side of protocol v1: one library at one address, on behalf of one recorder
/// identity. Each operation is one HTTP request, signed where the protocol asks for it; it blocks
/// the calling thread until the answer is in, and may run beside other operations of the same
/// client.
///
/// Every signed request also carries a signature of its head alone (method, path, time, body
/// length and a fresh nonce): the library then knows before it reads the body that the head is
/// this recorder's, and takes each such head once.
///
/// Answers to signed requests count only when their X-Quillmere-Reply authenticates them under
/// the key this recorder shares with its library: an address that merely replays the library's
/// card cannot answer for it. Such an answer fails as `unreachable`, like any endpoint that is
/// not the library. (A 401 is taken as it comes: the library cannot authenticate an answer to a
/// sender it does not know, and the recorder's only reaction is to send its public card again.)
///
/// Failures: a status outside 200…299 is `TransferError::rejected` with the library's "error"
/// text (or "HTTP <status>"); transport failures are the HTTPError of the HTTP client; bodies
/// that do not decode are the JSONError. Nothing is retried, and nothing is kept.
class BoxClient {
public:
    /// Seconds a request may take in all, however it progresses: a library that drips its
    /// answer cannot hold the recorder longer. A client whose `timeout` is longer uses that.
    static constexpr double requestTimeout = 60;
    /// Longest body read of a JSON or empty answer; longer answers fail as HTTPError. Sealed
    /// answers (mirror envelopes, audio) may be as long as an envelope (BoxHTTP::maxEnvelope).
    static constexpr std::size_t maxJSONAnswer = 1 << 20;

    /// `base`: scheme, host and port ("http://host:8124"). `timeout`: seconds after which a
    /// request that makes no progress fails (20 for a send cycle, 30 for pairing, 120 for audio).
    /// `deadline`: seconds after which any request fails; by default the longer of
    /// `requestTimeout` and `timeout`.
    BoxClient(std::string base, Identity identity, Card library, double timeout = 60,
              std::optional<double> deadline = std::nullopt);

    /// The card of whoever answers at `url` (unsigned), within `timeout` seconds in all. A card
    /// whose id is not an identity id or whose key cannot be used is TransferError::badCard.
    static Card hello(const std::string& url, double timeout);

    /// Sends this recorder's card as a pairing request (unsigned).
    Box::PairingStatus request() const;
    BoxHTTP::Status status() const;
    /// Uploads one sealed envelope; `name` is the 36-character name without extension. Succeeds
    /// only on the library's authenticated 201; any other answer is `rejected`.
    void put(const Bytes& envelope, const std::string& name) const;
    BoxHTTP::Routes routes() const;
    /// The names of the mirror envelopes waiting for this recorder, in the library's order;
    /// names that are not mirror file names are left out.
    std::vector<std::string> mirrors() const;
    /// One mirror envelope, still sealed. A name that is not a mirror file name is refused with
    /// TransferError::badEnvelope before anything is sent.
    Bytes mirror(const std::string& name) const;
    void deleteMirror(const std::string& name) const;
    /// This recorder's rights; none at all when the library answers 404.
    BoxHTTP::Access access() const;
    /// A conversation's audio, opened from its sealed answer.
    std::pair<EnvelopeMeta, Bytes> audio(std::int64_t conversation) const;
    /// Seals the command for the library and posts it.
    void command(const BoxHTTP::Command& command) const;

    const std::string& base() const { return base_; }
    const Identity& identity() const { return identity_; }
    const Card& library() const { return library_; }

private:
    HTTPSession::Response send(std::string_view method, std::string_view path, const Bytes& body,
                               bool sign, std::size_t maxAnswer = maxJSONAnswer) const;

    std::string base_;
    Identity identity_;
    Card library_;
    HTTPSession session_;
};

}  // namespace quillmere
