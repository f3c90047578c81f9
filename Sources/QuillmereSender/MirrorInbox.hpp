#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"

namespace quillmere {

/// Brings the library's mirror into the recorder's own library: lists the batches waiting on
/// the library, fetches, opens and checks each in name order, applies it to the store and
/// deletes it on the library once it is applied or stale. A batch that waits for its
/// generation's reset batch, or fails, stays on the library for the next scan; a failing batch
/// is reported from its fifth failed attempt on. Failed attempts are counted in memory only.
class MirrorInbox {
public:
    /// What one scan did. `failed` holds one text per batch that has failed five times or more,
    /// or the single text of a failed listing, and after them one text per conversation that an
    /// applied batch carried but the copy could not hold (kept in memory and repeated in every
    /// report until a reset batch applies). `downloading` is always 0 here.
    struct Report {
        std::int64_t applied = 0;
        std::int64_t upserted = 0;
        std::int64_t deleted = 0;
        std::int64_t stale = 0;
        std::int64_t waiting = 0;
        std::int64_t downloading = 0;
        std::vector<std::string> failed;
        bool operator==(const Report&) const = default;
    };

    /// Failed attempts of one batch from which on it is reported.
    static constexpr int reportAfter = 5;
    /// Most refused conversations kept to be shown again in later reports.
    static constexpr std::size_t maxRefused = 20;

    /// The text of a conversation left out of an applied batch because the copy cannot hold
    /// its id.
    static std::string refusedText(std::int64_t conversation);

    explicit MirrorInbox(std::shared_ptr<Store> store);
    MirrorInbox(const MirrorInbox&) = delete;
    MirrorInbox& operator=(const MirrorInbox&) = delete;

    /// One scan over the route of `client`, opening batches as `identity` from `library`.
    /// Never throws; blocks the calling thread for the network. Scans run one at a time.
    Report scan(const BoxClient& client, const Identity& identity, const Card& library);

    /// Opens a fetched batch and checks it: a mirror envelope holding a batch of version 1 made
    /// by `library`. Throws the envelope's `TransferError`, or `TransferError::badEnvelope`
    /// with the reason.
    static MirrorBatch open(ByteView envelope, const Identity& identity, const Card& library);
    /// `open` with the batch's text decrypted into `payload`, a buffer the caller keeps from one
    /// batch to the next so that each is written over the last one's bytes.
    static MirrorBatch open(ByteView envelope, const Identity& identity, const Card& library,
                            Bytes& payload);

    /// The time passed to the store for each batch; tests may replace it before sharing.
    std::function<Date()> clock = &Date::now;

private:
    std::shared_ptr<Store> store_;
    std::mutex lock_;  // guards attempts_ and refused_
    std::mutex scanning_;
    std::map<std::string, int> attempts_;
    /// Texts of refused conversations, oldest first.
    std::vector<std::string> refused_;
};

}  // namespace quillmere
