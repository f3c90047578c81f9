#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipeline/Receiving/ReceiverBox.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere::testing {

/// A hand-over folder that can play a cloud drive still downloading some envelopes (by file
/// name) and a folder whose card cannot be written.
class FakeBox : public ReceiverBox {
public:
    using ReceiverBox::ReceiverBox;

    bool failPublish = false;
    std::set<std::string> downloading;

    void publish(const Card& card) const override {
        if (failPublish)
            throw std::filesystem::filesystem_error(
                "publish", box().root, std::make_error_code(std::errc::read_only_file_system));
        ReceiverBox::publish(card);
    }
    std::vector<Box::Item> envelopes(std::string_view libraryID,
                                     std::string_view senderID) const override {
        auto items = ReceiverBox::envelopes(libraryID, senderID);
        for (auto& item : items)
            if (downloading.count(item.url.filename().string()))
                item.isLocal = false;
        return items;
    }
};

/// A library with a stopped receiver over a fake hand-over folder in a temporary folder, one
/// recorder identity, and a clock the test moves.
class ReceiverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
        receiver->setClock([this] { return now; });
        box = std::make_shared<FakeBox>(Box(boxDir.path()));
        receiver->attach(box);
    }

    Store& store() { return library.store(); }
    const Box& plainBox() const { return box->box(); }

    /// Approves the identity as a device (its mirror on when asked) and returns its row.
    Device approve(const Identity& sender, bool mirror = false) {
        receiver->approve(sender.card());
        if (mirror)
            receiver->setMirror(sender.id, true);
        return *store().device(sender.id);
    }
    Device device(const Identity& sender) { return *store().device(sender.id); }

    /// Seals the payload for the library and leaves it in the sender's inbox.
    std::filesystem::path put(const EnvelopeMeta& meta, const std::vector<std::uint8_t>& payload,
                              const Identity& from) {
        return plainBox().put(Envelope::seal(payload, meta, from, libraryIdentity.card()),
                              libraryIdentity.id, from.id);
    }
    std::filesystem::path put(const EnvelopeMeta& meta, const std::vector<std::uint8_t>& payload) {
        return put(meta, payload, recorder);
    }

    /// A conversation with a one-line transcript (what the mirror sends), changed at its start.
    std::int64_t addConversation(Date startedAt, const std::string& line = "こんにちは") {
        ConversationRow row;
        row.startedAt = startedAt;
        row.title = "打ち合わせ";
        const auto id = testing::addConversation(store(), row);
        // Written directly: the full-text index plays no part in the mirror, and indexing long
        // lines would only slow the tests down.
        store().db.execute("INSERT INTO transcripts (conversation_id, engine, locale, raw_text, "
                           "display_text, created_at) VALUES (?, 'apple', 'ja-JP', '', '', ?)",
                           {id, startedAt});
        store().db.execute("INSERT INTO segments (conversation_id, engine, start, end, raw_text, "
                           "text) VALUES (?, 'apple', 0, 1, ?, ?)",
                           {id, line, line});
        store().db.execute("UPDATE conversations SET updated_at = ? WHERE id = ?", {startedAt, id});
        return id;
    }

    static EnvelopeMeta meta(EnvelopeMeta::Kind kind, std::optional<Date> startedAt,
                             std::int64_t seq = 1, std::string ext = "m4a") {
        EnvelopeMeta m;
        m.kind = kind;
        m.device = "書斎の Mac";
        m.startedAt = startedAt;
        m.seq = seq;
        m.duration = 12.5;
        m.peak = 0.25;
        m.name = "chunk.m4a";
        m.ext = std::move(ext);
        return m;
    }

    TestLibrary library;
    TempDir boxDir{"quillmere-box"};
    Identity libraryIdentity = Identity::make("書斎の本体");
    Identity recorder = Identity::make("居間の Mac");
    Date now = TestLibrary::fixedNow;
    std::shared_ptr<InboxReceiver> receiver;
    std::shared_ptr<FakeBox> box;
};

}  // namespace quillmere::testing
