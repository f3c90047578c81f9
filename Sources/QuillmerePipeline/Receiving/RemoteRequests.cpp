/*
 * Answers a recorder's requests by passing them through a fixed series of checks. Both `audio` and
 * `command` ask `access` for the sender's right first and `inScope` for the conversation second,
 * and only then touch the file or the store. `command` puts a look-up in the shared `DoneIDs`
 * before those checks and records the id after the work succeeded. `DoneIDs` works on two levels,
 * a set in memory under its own lock and a list in the store's settings, so that losing the store
 * costs only the memory across records.
 */
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr const char* noAudioRight = "この機器には音声を聞く許可がありません";
constexpr const char* noEditRight = "この機器には手を入れる許可がありません";
constexpr const char* audioOutOfScope = "この会話は、この機器に渡す範囲にありません";
constexpr const char* commandOutOfScope =
    "この会話は、この機器に渡す範囲にありません（ゴミ箱に入っているかもしれません）";
// One text for a missing location, audio marked unavailable and a file that cannot be opened, so
// the recorder cannot tell these apart.
constexpr const char* noAudio =
    "この会話の音声はありません（設定に従って破棄済みか、取り込み中です）";
constexpr const char* unknownKind = "種類が読めません";

/// Whether the audio file is there to be read: the router reads it only when it seals.
bool readable(const fs::path& file) {
    // With the error code, a missing file or an unreachable folder gives false here instead of an
    // exception.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return false;
    // Being a regular file does not prove that this process may read it; opening it does.
    const std::ifstream in(file, std::ios::binary);
    return static_cast<bool>(in);
}

}  // namespace

RemoteRequests::DoneIDs::DoneIDs(std::shared_ptr<Store> store) : store_(std::move(store)) {}

// Two kinds of "nothing" must stay apart: an empty list means that no ids are kept yet and one may
// be written, while an absent result means that the list could not be read and must not be
// replaced.
std::optional<std::deque<std::string>> RemoteRequests::DoneIDs::stored() const {
    if (!store_)
        return std::nullopt;
    try {
        std::deque<std::string> ids;
        const auto text = store_->settingValue(settingKey);
        if (!text)
            return ids;
        const auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_array())
            return ids;  // unreadable: started afresh
        for (const auto& entry : *parsed)
            if (entry.is_string())
                ids.push_back(entry.get<std::string>());
        return ids;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// `set_` answers look-ups and `ids_` keeps their order; both hold the same ids and must change
// together. With the 1001st new id the front of the queue leaves both.
bool RemoteRequests::DoneIDs::remember(const std::string& id) {
    std::lock_guard guard(lock_);
    if (!set_.insert(id).second)
        return false;
    ids_.push_back(id);
    if (ids_.size() > capacity) {
        set_.erase(ids_.front());
        ids_.pop_front();
    }
    return true;
}

bool RemoteRequests::DoneIDs::insert(const std::string& id) {
    // The lock guards the ids in memory only; the library's transaction keeps its own list
    // whole, whoever else writes it.
    {
        std::lock_guard guard(lock_);
        if (set_.count(id) > 0)
            return false;
    }
    // The size is in bytes: an id of 128 is still stored, one of 129 goes straight to memory.
    if (store_ && id.size() <= maxStoredID) {
        try {
            const bool added = store_->db.transaction([&] {
                auto ids = stored();
                // Throwing leaves before the write below; going on with an empty list would
                // replace the kept ids with this single one.
                if (!ids)
                    throw std::runtime_error("unreadable");
                if (std::find(ids->begin(), ids->end(), id) != ids->end())
                    return false;
                ids->push_back(id);
                // The stored list may have been filled by another record, so it is cut to capacity
                // here on its own, apart from the ids in memory.
                while (ids->size() > capacity)
                    ids->pop_front();
                Json list = Json::array();
                for (const auto& kept : *ids)
                    list.push_back(kept);
                store_->setSettingValue(settingKey, json::compact(list));
                return true;
            });
            // `remember` stands first so that it runs even when `added` is false. If another
            // record stored the id after the look-up above, it is new in memory but not in the
            // library, and the answer is false.
            return remember(id) && added;
        } catch (const std::exception&) {
            // Remembered here at least, for as long as this record lives.
        }
    }
    return remember(id);
}

bool RemoteRequests::DoneIDs::contains(const std::string& id) const {
    {
        std::lock_guard guard(lock_);
        if (set_.count(id) > 0)
            return true;
    }
    // Read without the lock, which guards only the ids in memory. A store that fails counts as not
    // knowing the id.
    const auto ids = stored();
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

// `store` is declared before `done`, so the member copies the pointer before `done` moves the
// parameter away; in the other order the member would be null.
RemoteRequests::RemoteRequests(std::shared_ptr<Store> store,
                               std::function<void(std::int64_t)> onMinutes,
                               std::function<void(std::int64_t)> onChanged)
    : store(store), onMinutes(std::move(onMinutes)), onChanged(std::move(onChanged)),
      done(std::make_shared<DoneIDs>(std::move(store))) {}

BoxHTTP::Remote RemoteRequests::remote() const {
    // The handlers own copies, so they keep working after this record is gone. They share `done`
    // and the store with it, but a `clock` or callback replaced here later does not reach them.
    const RemoteRequests self = *this;
    return BoxHTTP::Remote{
        [self](const std::string& sender) { return self.access(sender); },
        [self](const std::string& sender, std::int64_t conversation) {
            return self.audio(sender, conversation);
        },
        [self](const std::string& sender, const BoxHTTP::Command& command) {
            return self.command(sender, command);
        },
    };
}

BoxHTTP::Access RemoteRequests::access(const std::string& sender) const {
    try {
        const auto device = store->device(sender);
        // Without the mirror a device sees no conversation, so it may neither hear nor change
        // one, whatever its other flags say.
        if (!device || device->status != Device::Status::approved || !device->mirror)
            return {};
        return BoxHTTP::Access{true, device->allowAudio, device->allowEdit};
    } catch (const std::exception&) {
        return {};
    }
}

// Unreadable settings fall back to the default ones and the check goes on with their scope; only a
// failure of the check itself refuses the conversation.
bool RemoteRequests::inScope(std::int64_t conversation) const {
    AppSettings settings;
    try {
        settings = store->loadSettings();
    } catch (const std::exception&) {
        settings = AppSettings();
    }
    try {
        return store->conversationInScope(conversation, settings.aiScope(SearchFilter(), clock()));
    } catch (const std::exception&) {
        return false;
    }
}

BoxHTTP::AudioReply RemoteRequests::audio(const std::string& sender,
                                          std::int64_t conversation) const {
    if (!access(sender).audio)
        return BoxHTTP::AudioReply::forbidden(noAudioRight);
    if (!inScope(conversation))
        return BoxHTTP::AudioReply::notFound(audioOutOfScope);
    std::optional<AudioLocation> location;
    try {
        location = store->audioLocation(conversation);
    } catch (const std::exception&) {
        location.reset();
    }
    if (!location || !location->available || !location->path)
        return BoxHTTP::AudioReply::notFound(noAudio);
    const fs::path file = *location->path;
    if (!readable(file))
        return BoxHTTP::AudioReply::notFound(noAudio);

    // The extension comes with its dot: ".FLAC" becomes "flac", and a name without any is
    // announced as "m4a".
    std::string extension = file.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    extension = extension.empty() ? "m4a" : text::lowercased(extension);

    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::audio;
    meta.seq = 0;
    meta.name = std::to_string(conversation);
    meta.ext = extension;
    meta.offset = location->offset;
    // The file, not its bytes: the router seals it piece by piece, so a conversation's audio
    // is never held whole however many ask for it at once.
    return BoxHTTP::AudioReply::ok(file, std::move(meta));
}

// Refusals and exceptions return before the id is recorded, so the same id can be tried again
// later, for example once the right has been granted.
BoxHTTP::CommandReply RemoteRequests::command(const std::string& sender,
                                              const BoxHTTP::Command& command) const {
    // A resend after a lost answer comes first: what the command did may itself have taken the
    // conversation out of reach (a trash command), and the recorder must hear that it was done.
    if (done->contains(command.id))
        return BoxHTTP::CommandReply::accepted();
    if (!access(sender).edit)
        return BoxHTTP::CommandReply::forbidden(noEditRight);
    if (!inScope(command.conversation))
        return BoxHTTP::CommandReply::invalid(commandOutOfScope);

    using Kind = BoxHTTP::Command::Kind;
    try {
        switch (command.kind) {
        case Kind::minutes:
            if (onMinutes)
                onMinutes(command.conversation);
            break;
        case Kind::title: {
            const std::string trimmed = text::trim(command.text.value_or(""));
            // A missing or blank text leaves the title absent, which is what the store then gets;
            // a longer one is cut to 200 whole characters, so that no combined character is split.
            std::optional<std::string> title;
            if (!trimmed.empty())
                title = text::graphemePrefix(trimmed, maxTitle);
            store->updateTitle(command.conversation, title, true);
            break;
        }
        case Kind::kind: {
            const auto kind = command.text ? fromRaw<ConversationKind>(*command.text)
                                           : std::optional<ConversationKind>();
            // Covers both a command without text and a text that names no known kind; the store is
            // not touched.
            if (!kind)
                return BoxHTTP::CommandReply::invalid(unknownKind);
            store->setKind(command.conversation, *kind, true);
            break;
        }
        case Kind::trash:
            store->trash(command.conversation, clock());
            break;
        }
    } catch (const std::exception& error) {
        return BoxHTTP::CommandReply::invalid(error.what());
    }
    done->insert(command.id);
    // The minutes branch only hands the conversation to `onMinutes` and changes nothing in the
    // store itself, so there is no change to announce.
    if (command.kind != Kind::minutes && onChanged)
        onChanged(command.conversation);
    return BoxHTTP::CommandReply::accepted();
}

}  // namespace quillmere
