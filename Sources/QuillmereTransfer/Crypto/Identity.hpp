#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"

namespace quillmere {

/// The lasting identity of one application in its data root: a random id, a display name, a
/// creation time and an X25519 key pair whose private half never leaves the identity file.
/// The library keeps "keys/library.json", a recorder "keys/sender.json".
struct Identity {
    std::string id;    // 16 lower-case hexadecimal characters, fixed when made
    std::string name;  // the device's display name; the only field that changes
    Date created;      // whole seconds, so that it survives ISO 8601 unchanged
    crypto::X25519PrivateKey privateKey;

    /// The identity file's record: "id", "name", "privateKey" (Base64 of the 32 raw bytes) and
    /// "created", all four required when read.
    struct Stored {
        std::string id;
        std::string name;
        std::string privateKey;
        Date created;
        bool operator==(const Stored&) const = default;
    };

    /// A new identity: 8 random bytes as the id, the given name, `now` rounded down to the
    /// second and a fresh key. Cannot fail.
    static Identity make(std::string name, Date now = Date::now());

    /// The identity stored at `path`, or absent when no file is there. An unreadable file
    /// passes the file system's error up, an undecodable one the `JSONError`; a key that is not
    /// Base64 is `TransferError::badKeyFile` with the path; a key of the wrong length is the
    /// `CryptoError`.
    static std::optional<Identity> load(const std::filesystem::path& path);

    /// The stored identity (the name argument is then not used), or a new one with `name`,
    /// saved to `path`. A file that fails to load is never replaced: its error is thrown. Of
    /// several processes making the identity of one new data root at once, all end with the
    /// one identity that was stored first.
    static Identity loadOrCreate(const std::filesystem::path& path, const std::string& name);

    /// Writes the identity file (missing folders are created) in the box JSON style. The file
    /// is created with mode 0600 before any key byte is written and replaces the old one
    /// atomically, so an existing file ends with mode 0600 too. Errors are the file system's.
    void save(const std::filesystem::path& path) const;

    /// The identity file's text.
    std::string encoded() const;

    /// The card of this identity: `v` 1, the id, the current name, the creation time and the
    /// Base64 of the public key.
    Card card() const;

    /// "keys/sender.json" and "keys/library.json" inside the given data root.
    static std::filesystem::path senderFile(const std::filesystem::path& dataRoot);
    static std::filesystem::path libraryFile(const std::filesystem::path& dataRoot);

    bool operator==(const Identity&) const = default;
};

void to_json(Json& j, const Identity::Stored& stored);
void from_json(const Json& j, Identity::Stored& stored);

}  // namespace quillmere
