// Mirror sending: at the end of each pass every approved device with its mirror on gets the
// next batches of what it may see, sealed for it and left in its mirror folder.

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere {

namespace {

constexpr int batchesPerPass = 5;
/// A device that has not fetched this many batches gets no more until it catches up.
constexpr std::int64_t maxWaitingBatches = 19;
constexpr std::int64_t maxConversations = 200;
constexpr std::int64_t maxBytes = 4'194'304;

}  // namespace

std::int64_t InboxReceiver::sendMirrorsHere(const ReceiverBox& box,
                                            const std::vector<Device>& devices,
                                            const AppSettings& settings,
                                            std::vector<std::string>& failed) {
    const std::string scope = mirrorScope(settings);
    const SearchFilter filter = settings.aiScope(SearchFilter(), clock_());
    std::int64_t written = 0;
    // One buffer for every batch's envelope: each is sealed over the last one's bytes.
    Bytes sealed;

    for (const Device& device : devices) {
        if (device.status != Device::Status::approved || !device.mirror)
            continue;
        std::int64_t generation = 0;
        std::int64_t first = 0;
        std::optional<MirrorCursor> cursor;
        bool reset = false;
        if (device.mirrorScope && *device.mirrorScope == scope) {
            if (box.pendingMirrors(identity_.id, device.id) > maxWaitingBatches)
                continue;
            generation = device.mirrorGeneration;
            first = device.mirrorSeq;
            cursor = Store::mirrorCursor(device);
        } else {
            // A new scope or a switched-on mirror: the copy is rebuilt, older batches are moot.
            generation = device.mirrorGeneration + 1;
            reset = true;
            box.clearMirrors(identity_.id, device.id, generation);
        }

        try {
            const Card recipient = card(device);
            for (int k = 0; k < batchesPerPass; ++k) {
                const std::int64_t seq = first + k;
                const auto result = store_->mirrorBatch(
                    identity_.id, generation, seq, reset && k == 0, cursor, filter,
                    settings.aiScopeDays, std::nullopt, maxConversations, maxBytes);
                if (!result)
                    break;
                EnvelopeMeta meta;
                meta.kind = EnvelopeMeta::Kind::mirror;
                meta.seq = seq;
                meta.name = "mirror";
                meta.ext = "json";
                Envelope::seal(result->batch.jsonData(), meta, identity_, recipient, sealed);
                box.putMirror(sealed, identity_.id, device.id, generation, seq);
                store_->noteMirrorSent(device.id, generation, seq + 1, result->cursor, scope);
                ++written;
                cursor = result->cursor;
            }
        } catch (const std::exception& error) {
            failed.push_back(device.name + " に届ける会話: " + error.what());
        }
    }
    return written;
}

}  // namespace quillmere
