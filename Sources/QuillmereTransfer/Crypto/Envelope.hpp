#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"

namespace quillmere {

/// The sealed envelope (".qmenv"): a clear route header naming sender and recipient, then HPKE
/// in the authenticated mode over the metadata and the payload, so that only the recipient can
/// open it and only from the expected sender.
///
/// Layout, numbers unsigned big-endian:
///   0      4  magic "QME1"
///   4      2  R, length of the route header
///   6      R  route header: compact JSON of `Route`
///   6+R    2  E, length of the encapsulated key (32)
///   8+R    E  the sender's ephemeral X25519 public key
///   8+R+E  …  ciphertext of [M (4 bytes), metadata JSON (M bytes), payload], 16-byte tag last
/// The additional data of the ciphertext is the magic followed by the route header bytes.
///
/// Sealing, opening and reading the route are pure and may run on any thread at once.
class Envelope {
public:
    static constexpr std::string_view fileExtension = "qmenv";
    static constexpr std::string_view magic = "QME1";
    /// HPKE's info for every envelope, the same in both applications.
    static constexpr std::string_view info = "quillmere-env-v1";

    /// The clear header; "from", "to" and "v" are all required when read.
    struct Route {
        int v = 1;
        std::string from;  // the sealing identity's id
        std::string to;    // the recipient card's id
        bool operator==(const Route&) const = default;
    };

    struct Opened {
        EnvelopeMeta meta;
        Bytes payload;
        bool operator==(const Opened&) const = default;
    };

    /// Seals `audio` (any payload, possibly empty) with `meta` from `from` for the holder of
    /// `to`. Fails with `badCard` when the card's key is not Base64, with the `CryptoError` when
    /// it is not a usable key, and with `badEnvelope` when the route header, the metadata or
    /// the payload does not fit its length field: nothing is ever cut short.
    static Bytes seal(ByteView audio, const EnvelopeMeta& meta, const Identity& from,
                      const Card& to);
    /// `seal` into the caller's buffer, which becomes the envelope. The bytes it already holds
    /// are written over rather than cleared first, so a buffer kept from one envelope to the
    /// next is written once, by the cipher; only growth past its size is zero-filled (and past
    /// its capacity, allocated). Fails as `seal` does, leaving `out` empty.
    static void seal(ByteView audio, const EnvelopeMeta& meta, const Identity& from, const Card& to,
                     Bytes& out);

    /// What `sealFile` wrote: the envelope's length and its SHA-256.
    struct SealedFile {
        std::uint64_t size = 0;
        crypto::Digest digest{};
    };
    /// `seal` of the bytes of the file `audio`, written to the new file `out` (mode 0600; an
    /// existing file or link there is an error) piece by piece, so that neither the payload nor
    /// the envelope is ever held whole: the bytes written are those `seal` returns. Fails with
    /// the `seal` errors, and with std::system_error when a file cannot be read or written or
    /// `audio` changes length while it is read; `out` is removed then.
    static SealedFile sealFile(const std::filesystem::path& audio, const EnvelopeMeta& meta,
                               const Identity& from, const Card& to,
                               const std::filesystem::path& out);

    /// Opens an envelope addressed to `as` from the holder of `from`. The checks go in this
    /// order: the clear part ("短すぎます", "Quillmere の封筒ではありません", the route JSON,
    /// "新しい版の封筒です。Quillmere を更新してください"), the addressing (`notForMe`, then
    /// `unknownSender` with the route's sender), the sender's key (`badCard`), the decryption
    /// ("開けません。途中までしか届いていないか、別の鍵で封をしたものです") and last the
    /// metadata. The caller checks the kind where only one is acceptable.
    static Opened open(ByteView envelope, const Identity& as, const Card& from);
    /// `open` with the payload decrypted into the caller's buffer, reused as `seal`'s is;
    /// returns the metadata. Fails as `open` does, leaving `payload` wiped and empty.
    static EnvelopeMeta open(ByteView envelope, const Identity& as, const Card& from,
                             Bytes& payload);

    /// The route header, read without opening; fails as the header checks of `open` do.
    static Route route(ByteView envelope);

private:
    static void sealInto(ByteView audio, const EnvelopeMeta& meta, const Identity& from,
                         const Card& to, Bytes& out);
    static EnvelopeMeta openInto(ByteView envelope, const Identity& as, const Card& from,
                                 Bytes& payload);
};

void to_json(Json& j, const Envelope::Route& route);
void from_json(const Json& j, Envelope::Route& route);

}  // namespace quillmere
