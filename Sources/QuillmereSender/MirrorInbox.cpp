/*
 * Brings mirror batches from the library into the store. A scan lists the names, then passes each
 * batch through open, which decrypts and checks it, and through the store's applyMirror, and
 * deletes it on the library unless it is still waiting. An error in one batch is counted and the
 * scan moves on to the next. scanning_ is held for the whole scan, lock_ for short moments inside
 * it and not during network calls.
 */
#include "QuillmereSender/MirrorInbox.hpp"

#include <algorithm>
#include <cstddef>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere {

MirrorInbox::MirrorInbox(std::shared_ptr<Store> store) : store_(std::move(store)) {}

std::string MirrorInbox::refusedText(std::int64_t conversation) {
    return "会話 " + std::to_string(conversation) + " は番号がこの機器で扱える範囲（1〜" +
           std::to_string(SearchIndex::maxConversationID) + "）にないので、受け取りませんでした";
}

MirrorBatch MirrorInbox::open(ByteView envelope, const Identity& identity, const Card& library) {
    Bytes payload;
    return open(envelope, identity, library, payload);
}

MirrorBatch MirrorInbox::open(ByteView envelope, const Identity& identity, const Card& library,
                              Bytes& payload) {
    const EnvelopeMeta meta = Envelope::open(envelope, identity, library, payload);
    if (meta.kind != EnvelopeMeta::Kind::mirror)
        throw TransferError::badEnvelope("会話の封筒ではありません");
    std::optional<MirrorBatch> batch;
    try {
        // The result is kept in an optional outside the try, so that the checks below throw their
        // own texts instead of being caught here as unreadable.
        batch = MirrorBatch::fromJSON(payload);
    } catch (const std::exception&) {
        throw TransferError::badEnvelope(
            "届いた会話を読めません。Quillmere Recorder を更新してください");
    }
    if (batch->v != 1)
        throw TransferError::badEnvelope(
            "Quillmere が新しい版です。Quillmere Recorder を更新してください");
    if (batch->library != library.id)
        throw TransferError::badEnvelope("ほかの受け手宛ての会話です");
    return std::move(*batch);
}

MirrorInbox::Report MirrorInbox::scan(const BoxClient& client, const Identity& identity,
                                      const Card& library) {
    std::lock_guard scanning(scanning_);
    Report report;
    std::vector<std::string> names;
    try {
        names = client.mirrors();
    } catch (const std::exception& e) {
        report.failed.push_back(std::string("届いた会話の一覧を取れません: ") + e.what());
        return report;
    }
    std::sort(names.begin(), names.end());
    Bytes payload;  // one buffer for every batch's text
    // Adds to the report itself, so it may run once per scan, and takes lock_, so the caller must
    // not hold it.
    const auto withRefused = [&] {
        std::lock_guard guard(lock_);
        report.failed.insert(report.failed.end(), refused_.begin(), refused_.end());
        return report;
    };
    for (const auto& name : names) {
        MirrorApplyResult result;
        bool reset = false;
        try {
            const Bytes sealed = client.mirror(name);
            const MirrorBatch batch = open(sealed, identity, library, payload);
            // Copied out because batch ends with the try block, while the switch below still needs
            // the flag.
            reset = batch.reset;
            result = store_->applyMirror(batch, clock());
        } catch (const std::exception& e) {
            std::lock_guard guard(lock_);
            const int count = ++attempts_[name];
            // With reportAfter at 5, the first four failures pass silently and the fifth adds a
            // text.
            if (count >= reportAfter)
                report.failed.push_back(name + ": " + e.what());
            continue;
        }
        switch (result.kind) {
        case MirrorApplyResult::Kind::applied: {
            ++report.applied;
            report.upserted += result.upserted;
            report.deleted += result.deleted;
            // Released at the end of this case block, before deleteMirror goes to the network and
            // before lock_ is taken again below.
            std::lock_guard guard(lock_);
            // A reset batch starts the copy afresh: what earlier batches had to leave out is
            // either in it again or gone on the library too.
            if (reset)
                refused_.clear();
            for (const std::int64_t id : result.refused) {
                const std::string text = refusedText(id);
                if (std::find(refused_.begin(), refused_.end(), text) == refused_.end())
                    refused_.push_back(text);
            }
            // Drops the oldest texts: of 23, the first 3 go and 20 stay.
            if (refused_.size() > maxRefused)
                refused_.erase(refused_.begin(),
                               refused_.end() - static_cast<std::ptrdiff_t>(maxRefused));
            break;
        }
        case MirrorApplyResult::Kind::stale:
            ++report.stale;
            break;
        case MirrorApplyResult::Kind::waiting:
            ++report.waiting;
            break;
        }
        if (result.kind != MirrorApplyResult::Kind::waiting) {
            try {
                client.deleteMirror(name);
            } catch (const std::exception&) {
                // Met again in the next scan, where the store judges it stale or applies it
                // again without harm.
            }
        }
        std::lock_guard guard(lock_);
        // An attempt that did not throw ends the run of failures, a waiting batch included, so the
        // count starts again at zero.
        attempts_.erase(name);
    }
    return withRefused();
}

}  // namespace quillmere
