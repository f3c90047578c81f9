// The conversation browser's service over the conversations the library mirrors here: audio
// fetched on demand into a bounded cache, edits made locally and passed on as commands, minutes
// asked of the library and awaited through the mirror.

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereRecorder/AudioCache.hpp"
#include "QuillmereRecorder/MirrorMinutes.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {

namespace {

/// What a browser call that needs the recorder's library answers when it could not be opened.
QuillmereError unavailable() {
    return QuillmereError(3, "このコンピュータのデータを開けなかったため、この操作はできません");
}

// Takes fractions and cuts off what is finer than a nanosecond: 0.5 becomes 500,000,000 ns.
std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(value));
}

}  // namespace

// The state of one makeMinutes call while it waits. Every polling round shares this one object
// through a shared_ptr, so what one round records in reported is seen by the next.
struct RecorderModel::MinutesWait {
    std::uint64_t key = 0;
    std::int64_t conversationID = 0;
    // Read before the request goes out. It stays empty when the store cannot be read, and the wait
    // still runs.
    Store::MinutesByEngine earlier;
    std::vector<std::string> engines;
    // A bootClock time, comparable only with environment_.bootClock->now() and not with the clock
    // that stamps commands.
    std::chrono::nanoseconds deadline{};
    // The highest arrival count already announced. Progress is called only when a round finds more
    // than this.
    std::size_t reported = 0;
    std::function<void(double)> progress;
    std::function<void(ServiceResult<std::string>)> done;
};

// Asks the cache folder alone, with no network work, so audioStatus and prepareAudio can both try
// it first.
std::optional<PreparedAudio> RecorderModel::cachedAudio(std::int64_t conversationID) const {
    const auto entry = AudioCache::lookup(audioCacheFolder(), conversationID);
    if (!entry)
        return std::nullopt;
    return PreparedAudio{entry->url, entry->offset};
}

void RecorderModel::trimAudioCache(const std::filesystem::path& keeping) const {
    AudioCache::trim(audioCacheFolder(), keeping, audioCacheLimit);
}

// The order of the checks decides the answer. A cached copy wins even if the library has since
// withdrawn audio access, a remembered "no audio" answer comes before the access flag, and the
// settings hint is what remains.
AudioStatus RecorderModel::audioStatus(std::int64_t conversationID) {
    if (const auto cached = cachedAudio(conversationID))
        return AudioStatus::local(cached->url.string(), cached->offset);
    // A remembered refusal counts only while the mirror's receive time equals the one stored with
    // it. Once newer data has arrived the entry is passed over, not erased, and the audio can be
    // offered as remote again.
    if (const auto missing = missingAudio_.find(conversationID);
        missing != missingAudio_.end() && missing->second.asOf == mirrorReceivedAt())
        return AudioStatus::unavailable(missing->second.reason);
    if (status_ && status_->access && status_->access->audio)
        return AudioStatus::remote();
    const std::string library = libraryName();
    return AudioStatus::unavailable("音声は " + library +
                                    " にあります。このコンピュータで聞くには、" + library +
                                    " の設定「ほかの機器」で、このコンピュータの「音声も聞ける」を"
                                    "オンにしてください");
}

// The callback may run before this returns: that happens for a cached file and when there is no
// sender. Otherwise it runs later, from the second function given to onSender.
void RecorderModel::prepareAudio(std::int64_t conversationID,
                                 std::function<void(ServiceResult<PreparedAudio>)> done) {
    if (const auto cached = cachedAudio(conversationID))
        return done(ServiceResult<PreparedAudio>::success(*cached));
    if (!sender_)
        return done(ServiceResult<PreparedAudio>::failure(unavailable().description()));
    struct Fetched {
        std::optional<std::pair<EnvelopeMeta, Bytes>> audio;
        std::string error;
        bool missing = false;  // the library answered that it holds no audio for it
    };
    // The first function gets only the sender and returns failures as values, leaving all changes
    // to the model to the second one, which receives it as self.
    onSender<Fetched>(
        [conversationID](Sender& sender) -> Fetched {
            try {
                return {sender.fetchAudio(conversationID), {}, false};
            } catch (const TransferError& e) {
                // Only a rejection with status 404 marks the audio as missing. A 403 or a lost
                // connection leaves the flag false, so nothing is remembered and the next attempt
                // asks the library again.
                const bool missing = e.kind() == TransferError::Kind::rejected && e.status() == 404;
                return {std::nullopt, missing ? e.text() : errorDescription(e), missing};
            } catch (const std::exception& e) {
                return {std::nullopt, errorDescription(e), false};
            }
        },
        [conversationID, done](RecorderModel& self, Fetched fetched) {
            if (fetched.missing) {
                // ▶ cannot act on this conversation any more: the views read it as without
                // audio, with the library's reason, until newer mirror data arrives.
                self.missingAudio_[conversationID] = {fetched.error, self.mirrorReceivedAt()};
            }
            // A missing answer comes through here as well, so the caller gets the library's reason
            // besides its being remembered above.
            if (!fetched.audio)
                return done(ServiceResult<PreparedAudio>::failure(fetched.error));
            const auto& [meta, data] = *fetched.audio;
            const double offset = meta.offset.value_or(0);
            // The offset goes into the file name together with the conversation and extension.
            // Later lookups pass only the folder and the conversation and still need the offset
            // back.
            const std::filesystem::path file =
                self.audioCacheFolder() /
                AudioCache::fileName(conversationID, offset, AudioCache::storedExtension(meta.ext));
            try {
                // Does nothing when the folder exists. It sits inside the try so that a folder
                // that cannot be made and a failed write both reach the caller as a failure
                // result.
                std::filesystem::create_directories(self.audioCacheFolder());
                writeFileAtomically(
                    file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                    0600);
            } catch (const std::exception& e) {
                return done(ServiceResult<PreparedAudio>::failure(errorDescription(e)));
            }
            // Trimming comes after the write, so the new file is already in the folder, and its
            // path is passed as the one to keep because the caller is about to receive it.
            self.trimAudioCache(file);
            done(ServiceResult<PreparedAudio>::success(PreparedAudio{file, offset}));
        });
}

// False until a status with access information has arrived, so editing starts out disabled.
bool RecorderModel::canEdit() const { return status_ && status_->access && status_->access->edit; }

// Gives no reason even without a sender; in that case makeMinutes reports the failure through its
// callback.
std::optional<std::string> RecorderModel::minutesUnavailableReason() const { return std::nullopt; }

std::string RecorderModel::minutesNote() const {
    return "議事録は " + libraryName() +
           " が手元の言語モデルで作り、できたらこのコンピュータに届きます（長い会話は数分かかります"
           "）。誤りが混ざることがあるので、時刻を押して元の"
           "発言を確かめてください";
}

// Stores one command in the queue and then calls kick(). Without a sender nothing is stored, but
// kick() still runs. The text carries a new title or raw kind and is absent for minutes and trash.
void RecorderModel::request(BoxHTTP::Command::Kind kind, std::int64_t conversationID,
                            const std::optional<std::string>& text) {
    if (sender_) {
        BoxHTTP::Command command;
        // Every call gets a fresh id, so asking twice for the same thing queues two separate
        // commands.
        command.id = text::lowercased(UUID::random().string());
        command.kind = kind;
        command.conversation = conversationID;
        command.text = text;
        command.created = environment_.clock();
        // Only the stored queue is touched: no network work, safe on the main thread.
        sender_->enqueue(command);
    }
    kick();
}

// Failure is reported only when there is no sender. Success with an empty text can mean the
// request is queued but the minutes are not here yet, as when the library is unreachable or the
// wait runs out, so callers must not take it for finished minutes.
void RecorderModel::makeMinutes(std::int64_t conversationID, std::function<void(double)> progress,
                                std::function<void(ServiceResult<std::string>)> done) {
    if (!sender_)
        return done(ServiceResult<std::string>::failure(unavailable().description()));
    auto wait = std::make_shared<MinutesWait>();
    wait->conversationID = conversationID;
    // What the library already had, so that only new minutes count as the answer.
    try {
        // This must come before request(), or minutes that arrive quickly could be counted among
        // the earlier ones.
        wait->earlier = sender_->store->minutesByEngine(conversationID);
    } catch (const std::exception&) {
    }
    try {
        wait->engines = sender_->store->engines(conversationID);
    } catch (const std::exception&) {
    }
    request(BoxHTTP::Command::Kind::minutes, conversationID, std::nullopt);
    // The command is already queued at this point, so returning early loses nothing; it only skips
    // the wait, and progress is not called.
    if (!status_ || !status_->reachable) {
        browser_->setNotice(
            libraryName() +
            " につながったら、議事録を作るよう頼みます。できたらこのコンピュータに届きます");
        return done(ServiceResult<std::string>::success(""));
    }
    // A number of its own for each wait keeps two waits on the same conversation in separate
    // entries of minutesWaits_.
    wait->key = ++minutesWaitCount_;
    wait->deadline = environment_.bootClock->now() + seconds(MirrorMinutes::waitLimit);
    wait->progress = std::move(progress);
    wait->done = std::move(done);
    pollMinutes(wait);
}

// One round of the wait. It checks the deadline and sets a timer, whose callback looks at the
// store and either finishes or calls this again, so no thread is blocked meanwhile.
void RecorderModel::pollMinutes(const std::shared_ptr<MinutesWait>& wait) {
    // Tested only when a round starts. A timer set just before the deadline therefore still gets
    // its look at the store, and minutes found then count as a normal finish.
    if (environment_.bootClock->now() >= wait->deadline) {
        minutesWaits_.erase(wait->key);
        browser_->setNotice("議事録がまだ全部届きません。" + libraryName() +
                            " が作り終わると届きます");
        return wait->done(ServiceResult<std::string>::success(""));
    }
    // The timer must not keep the model alive. If the model is gone when it fires, the chain ends
    // there and done is not called.
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    // The mirror brings the minutes with a send cycle; this only looks at the local library.
    minutesWaits_[wait->key] = environment_.bootClock->after(
        seconds(MirrorMinutes::pollInterval), environment_.main, [weak, wait] {
            const auto self = weak.lock();
            if (!self)
                return;
            Store::MinutesByEngine current;
            try {
                current = self->sender_->store->minutesByEngine(wait->conversationID);
            } catch (const std::exception&) {
            }
            const std::size_t arrived =
                MirrorMinutes::arrived(wait->engines, wait->earlier, current);
            // With three engines and counts of 0, 1, 1 and 3 in successive rounds, the revision
            // rises and progress runs twice: at 1 and at 3.
            if (arrived > wait->reported) {
                self->browser_->setDetailRevision(self->browser_->detailRevision() + 1);
                if (wait->progress)
                    wait->progress(MirrorMinutes::fraction(wait->engines.size(), arrived));
                wait->reported = arrived;
            }
            if (MirrorMinutes::complete(wait->engines.size(), arrived)) {
                self->minutesWaits_.erase(wait->key);
                // Stays empty if the conversation is gone, has no minutes or cannot be read; the
                // result is a success all the same.
                std::string minutes;
                try {
                    if (const auto conversation =
                            self->sender_->store->conversation(wait->conversationID))
                        minutes = conversation->minutes.value_or("");
                } catch (const std::exception&) {
                }
                return wait->done(ServiceResult<std::string>::success(minutes));
            }
            self->pollMinutes(wait);
        });
}

// Changes the local copy first, then asks the library to do the same. If there is no sender or the
// update throws, no command is queued. An absent title travels as an empty text.
void RecorderModel::setTitle(std::int64_t conversationID, const std::optional<std::string>& title) {
    if (!sender_)
        throw unavailable();
    sender_->store->updateTitle(conversationID, title, false);
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    const std::string text = title.value_or("");
    // The command is queued later on the main executor, so it may not be in the queue yet when
    // this returns.
    environment_.main->post([weak, conversationID, text] {
        if (const auto self = weak.lock())
            self->request(BoxHTTP::Command::Kind::title, conversationID, text);
    });
}

// Follows the same order as setTitle: the local store first, then a posted command that carries
// the raw text of the kind.
void RecorderModel::setKind(std::int64_t conversationID, ConversationKind kind) {
    if (!sender_)
        throw unavailable();
    sender_->store->setKind(conversationID, kind, false);
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    const std::string text(toRaw(kind));
    environment_.main->post([weak, conversationID, text] {
        if (const auto self = weak.lock())
            self->request(BoxHTTP::Command::Kind::kind, conversationID, text);
    });
}

void RecorderModel::delete_(std::int64_t conversationID) {
    // Without the library nothing was moved anywhere, so no notice may say it was.
    if (!sender_)
        throw unavailable();
    // If this throws, neither the command nor the notice below follows.
    sender_->store->deleteConversation(conversationID);
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    environment_.main->post([weak, conversationID] {
        if (const auto self = weak.lock())
            self->request(BoxHTTP::Command::Kind::trash, conversationID, std::nullopt);
    });
    const std::string library = libraryName();
    browser_->setNotice(library + " のゴミ箱に入れるよう頼みました（30日のあいだ " + library +
                        " の「ゴミ箱」から戻せます）");
}

std::vector<MenuItem> RecorderModel::extraMenuItems(const Conversation&) { return {}; }

std::string RecorderModel::emptyListHint() const {
    return "まだ会話が届いていません。" + libraryName() +
           " の設定「ほかの機器」で、このコンピュータの「会話を見られる」をオンにすると届きます";
}

std::vector<MenuItem> RecorderModel::emptyListActions() { return {}; }

}  // namespace quillmere
