#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxRemote.hpp"
#include "QuillmereTransfer/Box/UsedSignatures.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere::BoxHTTP {

/// Largest body of a command envelope and of a pairing request.
inline constexpr std::size_t maxCommand = 65'536;
inline constexpr std::size_t maxPairingCard = 16'383;

/// The library's side of protocol v1: one parsed request and the current time in, one answer
/// out. It keeps nothing between requests; what it needs comes from this configuration, which
/// the receiver builds when it starts its server. `handle` runs on the server's queue, one
/// request at a time; the functions given here may be called there.
///
/// Every answer to a signed request that passed the signature check carries X-Quillmere-Reply,
/// so that the recorder can tell its library's answers from anybody else's.
struct Service {
    Box box;
    Identity library;
    /// The card of an approved device with that id, or nothing.
    std::function<std::optional<Card>(const std::string& sender)> approved;
    /// The library's current outside routes.
    std::function<Routes()> routes;
    std::optional<Remote> remote;
    /// The recent files of an approved sender that the library refused or already had, for its
    /// status answer; empty when none, or when the library keeps no such list. A failure is
    /// answered as none: the status answer itself never fails on it.
    std::function<std::vector<NotTaken>(const std::string& sender)> notTaken;
    /// The signatures already taken. With one, every signed request is answered once: its body
    /// signature (and its head signature, when it has one) is recorded before it is answered,
    /// and a request whose signature was taken before is answered 401. Without one (a router
    /// on its own, in tests), nothing is recorded.
    std::shared_ptr<UsedSignatures> used;
    /// Where audio answers given as a file are sealed, each into a file of its own
    /// (`answerPrefix` and random digits) that the answer removes when it ends; the server then
    /// sends it piece by piece. Empty: they are sealed in memory.
    std::filesystem::path answerFolder;
    static constexpr std::string_view answerPrefix = "answer-";

    Service(Box box, Identity library,
            std::function<std::optional<Card>(const std::string& sender)> approved,
            std::function<Routes()> routes, std::optional<Remote> remote = std::nullopt)
        : box(std::move(box)), library(std::move(library)), approved(std::move(approved)),
          routes(std::move(routes)), remote(std::move(remote)) {}

    /// A request whose signature checked out.
    struct Verified {
        Card card;
        bool approved = false;
        crypto::Digest key{};  // the pair key, for authenticating the answer
    };

    /// Never fails: every failure is an answer with an error body.
    Response handle(const Request& request, Date now) const;

    /// The signature check. Nothing for a request that is not signed, not signed correctly, out
    /// of time or from a sender without a card; throws TransferError::badCard or the CryptoError
    /// for a stored card whose key cannot be used (`handle` answers both alike with 401).
    std::optional<Verified> verify(const Request& request, Date now) const;

private:
    Response pairingRequest(const Request& request) const;
    UsedSignatures::Take recordUse(const Request& request, const Verified& sender, Date now) const;
    Response signedRoute(const Request& request, const std::vector<std::string>& route,
                         const Verified& sender) const;
};

}  // namespace quillmere::BoxHTTP
