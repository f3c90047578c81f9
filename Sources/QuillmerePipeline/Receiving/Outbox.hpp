#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"

namespace quillmere {

/// Lets this library act as a sender towards another library that shares the hand-over folder,
/// without HTTP: it pairs by leaving its card among the other library's requests and sends audio
/// files as sealed envelopes into its inbox there. A plain value over the folder and this
/// computer's sending identity; every call runs on the caller's thread and touches only the
/// folder, the identity and the given file.
///
/// Errors pass up unchanged: the file system's, the converter's and the envelope's. Nothing is
/// retried.
struct Outbox {
    Box box;
    Identity identity;

    Outbox(Box box, Identity identity);

    /// The sending identity in "keys/sender.json" of the data root, made on first use and named
    /// after this computer (its pretty host name, else its host name). Throws when the file
    /// cannot be read or written.
    static Identity senderIdentity(const AppPaths& paths);

    /// The libraries in the folder, without the one whose id is `excluding` (all when absent).
    std::vector<Card> libraries(const std::optional<std::string>& excluding = std::nullopt) const;
    /// How far this identity is paired with the card's library.
    Box::PairingStatus status(const Card& card) const;
    /// Leaves this identity's card as a pairing request in the card's library. Throws.
    void request(const Card& card) const;
    /// The check code both sides show while pairing; the card is the receiving side.
    std::string checkCode(const Card& card) const;
    /// The envelopes of this identity waiting in the card's library.
    Box::Outgoing outgoing(const Card& card) const;

    /// Seals one audio file for the card's library and puts it into this identity's inbox
    /// there. M4A, MP3 and FLAC (by extension, in any letter case) go as they are; anything else
    /// is converted to AAC in M4A first, through a temporary file that is gone again however
    /// `send` ends. A file that cannot be read as audio still goes when it needs no conversion,
    /// without a duration. The envelope names the file (`name`), the payload's extension
    /// (`ext`), the `device` it was recorded on and when it started, read from its name or its
    /// dates. Anything but a regular file is refused (`RegularFile::NotRegular`) before it is
    /// opened for reading. Throws the converter's, the envelope's or the file system's error.
    void send(const std::filesystem::path& file, const Card& card, const std::string& device) const;
};

}  // namespace quillmere
