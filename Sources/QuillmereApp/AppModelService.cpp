// The main application's answers to the conversation browser, its URL scheme and the trash.

#include "QuillmereApp/AppModel.hpp"

#include <QUrl>
#include <QUrlQuery>

#include <cmath>
#include <exception>
#include <system_error>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

namespace {

/// The file a stored audio path names, only when it is a regular file strictly inside the audio
/// folder once every link is resolved; absent otherwise.
std::optional<std::filesystem::path> purgeableFile(const AppPaths& paths,
                                                   const std::string& stored) {
    // A stored path that audioURL cannot turn into a file is refused before the disk is touched.
    auto file = paths.audioURL(stored);
    if (!file)
        return std::nullopt;
    std::error_code error;
    // canonical follows links and fails on a missing path, so both sides are compared as real
    // locations, and a missing folder or file ends in an absent result.
    auto folder = std::filesystem::canonical(paths.audio(), error);
    if (error)
        return std::nullopt;
    auto resolved = std::filesystem::canonical(*file, error);
    if (error)
        return std::nullopt;
    // symlink_status looks at the name itself without following it, so a stored path that is
    // itself a link is refused even when its target is a regular file in the folder.
    auto status = std::filesystem::symlink_status(*file, error);
    if (error || !std::filesystem::is_regular_file(status))
        return std::nullopt;
    // With the folder /d/audio, the file /d/audio/a.wav gives a.wav and passes, while
    // /d/audio2/a.wav gives ../audio2/a.wav and is refused. Comparing the two as plain text
    // prefixes would let the second one through.
    auto relative = resolved.lexically_relative(folder);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
        return std::nullopt;
    return resolved;
}

}  // namespace

// Turns what the store knows about a conversation's audio into something to play or a sentence for
// the user. Having no store, a failed read and an unknown location all end in the same "no audio"
// answer.
AudioStatus AppModel::audioStatus(std::int64_t conversationID) {
    std::optional<AudioLocation> location;
    if (store_) {
        try {
            location = store_->audioLocation(conversationID);
        } catch (const std::exception&) {
        }
    }
    if (!location)
        return AudioStatus::unavailable("音声がありません");
    // Both are needed: a location marked available but without a path falls through to the
    // unavailable answer.
    if (location->available && location->path)
        return AudioStatus::local(*location->path, location->offset);
    return AudioStatus::unavailable(location->reason.value_or("この会話の音声は再生できません"));
}

// Answers through the callback before returning, and calls it once on either path, so callers must
// be ready for it to run inside this call.
void AppModel::prepareAudio(std::int64_t conversationID,
                            std::function<void(ServiceResult<PreparedAudio>)> done) {
    auto status = audioStatus(conversationID);
    if (status.kind == AudioStatus::Kind::local) {
        done(ServiceResult<PreparedAudio>::success({status.path, status.offset}));
        return;
    }
    // The reason of an unavailable status is already a sentence for the user.
    done(ServiceResult<PreparedAudio>::failure(
        !status.reason.empty()
            ? status.reason
            : errorText::of(std::make_error_code(std::errc::no_such_file_or_directory))));
}

// Explains a missing pipeline and is meant to be asked only when there is none. The store tells
// the two cases apart: present means the library opened without write access, absent means it did
// not open at all.
std::string AppModel::minutesWithoutPipeline() const {
    // Only a library opened for writing has a pipeline to write summaries with.
    if (store_)
        return "読み取り専用で開いたライブラリなので、要約は作れません";
    return "ライブラリを開けなかったので、要約は作れません";
}

// Stricter than having a store: a library that is open but carries a write refusal can be read and
// not edited.
bool AppModel::canEdit() const { return store_ != nullptr && !writeRefusal_; }

// An absent result means summaries can be made. With a pipeline the answer is the pipeline's own.
std::optional<std::string> AppModel::minutesUnavailableReason() const {
    if (!pipeline_)
        return minutesWithoutPipeline();
    return pipeline_->minutesUnavailableReason();
}

std::string AppModel::minutesNote() const {
    return "手元の言語モデルで、このコンピュータの中だけで作ります。"
           "誤りが混ざることがあるので、時刻を押して元の発言を確かめてください";
}

// Writes the summary in the background, then reads it back from the store to hand it over. The
// refusals at the top call done at once, within this call, while the outcome of the real work
// arrives later.
void AppModel::makeMinutes(std::int64_t conversationID, std::function<void(double)> progress,
                           std::function<void(ServiceResult<std::string>)> done) {
    auto pipeline = pipeline_;
    // Checked before the pipeline so that the library's own reason is the one shown when both
    // apply.
    if (writeRefusal_) {
        done(ServiceResult<std::string>::failure(*writeRefusal_));
        return;
    }
    if (!pipeline) {
        done(ServiceResult<std::string>::failure(minutesWithoutPipeline()));
        return;
    }
    // Carries the result from the background step to the step that gets the model; error is filled
    // only when ok is false.
    struct Outcome {
        bool ok = false;
        std::string error;
    };
    // The background step holds its own copy of the pipeline handle and no reference to the model.
    // Exceptions become text here, so a failure reaches done as an ordinary outcome.
    inBackground<Outcome>(
        [pipeline, conversationID, progress]() -> Outcome {
            try {
                pipeline->makeMinutes(conversationID, progress);
                return {true, {}};
            } catch (const std::exception& error) {
                return {false, errorText::of(error)};
            }
        },
        [conversationID, done](AppModel& self, Outcome outcome) {
            if (!outcome.ok) {
                done(ServiceResult<std::string>::failure(outcome.error));
                return;
            }
            // The summary was written by now, so an unreadable or vanished conversation still
            // counts as success, with empty text.
            std::string minutes;
            if (self.store_) {
                try {
                    if (auto conversation = self.store_->conversation(conversationID))
                        minutes = conversation->minutes.value_or("");
                } catch (const std::exception&) {
                }
            }
            done(ServiceResult<std::string>::success(minutes));
        });
}

void AppModel::setTitle(std::int64_t conversationID, const std::optional<std::string>& title) {
    if (store_ && !refusesWrites())
        store_->updateTitle(conversationID, title, true);
}

void AppModel::setKind(std::int64_t conversationID, ConversationKind kind) {
    if (store_ && !refusesWrites())
        store_->setKind(conversationID, kind, true);
}

// Moves the conversation to the trash, stamped with the environment's clock; purge is the step
// that deletes it and its audio.
void AppModel::delete_(std::int64_t conversationID) {
    if (!store_ || refusesWrites())
        return;
    store_->trash(conversationID, environment_.clock());
    // The count is read back from the store instead of being raised by one, so it follows what the
    // store holds. If that read fails the old count stays.
    try {
        setTrashCount(static_cast<std::int64_t>(store_->trashedConversations().size()));
    } catch (const std::exception&) {
    }
}

std::vector<MenuItem> AppModel::extraMenuItems(const Conversation& conversation) {
    // Nothing is offered that the library could only refuse.
    if (writeRefusal_)
        return {};
    // The menu may outlive the model. A weak pointer keeps the item from holding the model alive,
    // and a late click then does nothing.
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto id = conversation.id;
    return {MenuItem("文字起こしをやり直す", [weak, id] {
        if (auto self = weak.lock())
            self->onMain([id](AppModel& model) { model.retranscribe(id); });
    })};
}

// Offers a retry that covers the whole conversation: its recordings are looked up when the item is
// clicked, not when the menu is built.
std::vector<MenuItem> AppModel::failureActions(const Conversation& conversation) {
    if (writeRefusal_ || !store_)
        return {};
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto id = conversation.id;
    return {MenuItem("やり直す", [weak, id] {
        // The store was checked when the menu was built, but the click comes later, so it is
        // checked again.
        auto self = weak.lock();
        if (!self || !self->store_)
            return;
        try {
            // A conversation can be made of several recordings, and each one is retried; a row
            // without a recording id is skipped.
            for (const auto& row : self->store_->db.query(
                     "SELECT recording_id FROM conversation_recordings WHERE conversation_id = ?",
                     {id}))
                if (const auto recording = row.int_("recording_id"))
                    self->store_->retry(*recording);
        } catch (const std::exception& error) {
            self->notice(std::string("やり直せませんでした: ") + error.what());
            return;
        }
        // The lists are refreshed first, so the retried jobs show, and the pipeline is woken last
        // to pick them up.
        self->loadJobs();
        self->loadUnfinishedCount(false);
        self->reloadAll();
        self->onMain([](AppModel& model) { model.wakePipeline(); });
    })};
}

std::string AppModel::emptyListHint() const {
    return "音声ファイルをここにドラッグ＆ドロップするか、ボイスメモから取り込んでください";
}

std::vector<MenuItem> AppModel::emptyListActions() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    return {MenuItem("音声ファイルを選ぶ…",
                     [weak] {
                         if (auto self = weak.lock())
                             chooseFiles(*self);
                     }),
            MenuItem("ボイスメモから取り込む", [weak] {
                if (auto self = weak.lock())
                    self->importVoiceMemos(false);
            })};
}

// Gives the sentence that explains why a linked conversation cannot be opened, or nothing when the
// link should be followed. Having no store also gives nothing.
std::optional<std::string> AppModel::linkRefusal(std::int64_t id) {
    if (!store_)
        return std::nullopt;
    const std::string number = std::to_string(id);
    try {
        // Absence is tested first; a conversation found by its id can still be in the trash, which
        // the loop below looks for.
        if (!store_->conversation(id))
            return "リンクの会話（" + number +
                   "番）はこのライブラリにありません。消されたか、ほかのライブラリの会話です";
        for (const auto& entry : store_->trashedConversations())
            if (entry.conversation.id == id)
                return "リンクの会話（" + number +
                       "番）はゴミ箱にあります。ゴミ箱から戻すと開けます";
    } catch (const std::exception&) {
        // Unread, the link is followed as it is; the detail says what it cannot show.
    }
    return std::nullopt;
}

void AppModel::handle(const std::string& text) {
    // The scheme is compared as written: only "quillmere" itself is ours.
    constexpr std::string_view scheme = "quillmere:";
    // Tested on the raw text because QUrl lowercases the scheme while parsing. A text shorter than
    // the scheme compares unequal, so it needs no length check.
    if (text.compare(0, scheme.size(), scheme) != 0)
        return;
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid())
        return;
    QUrlQuery query(url);
    // A missing item and an empty one both come back absent, so the callers have one case to
    // handle.
    auto item = [&](const char* name) -> std::optional<std::string> {
        auto key = QString::fromLatin1(name);
        if (!query.hasQueryItem(key))
            return std::nullopt;
        auto value = query.queryItemValue(key, QUrl::FullyDecoded);
        if (value.isEmpty())
            return std::nullopt;
        return value.toStdString();
    };
    auto host = url.host(QUrl::FullyEncoded).toStdString();
    if (host == "search") {
        // A search link without a term sets an empty query.
        browser_->setQuery(item("q").value_or(""));
        return;
    }
    if (host != "open")
        return;

    auto path = url.path(QUrl::FullyDecoded).toStdString();
    // Trailing slashes are dropped so the last segment is the number: /conversation/42/ becomes
    // /conversation/42 and then 42. The segments before it are not looked at.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    auto last = slash == std::string::npos ? path : path.substr(slash + 1);
    auto id = numbers::parseInt64(last);
    if (!id)
        return;
    if (const auto missing = linkRefusal(*id)) {
        // Selecting it would leave a detail waiting for ever, and the conversation played
        // before without its player on screen: what is open stays open, and the link is told.
        notice(*missing);
        return;
    }
    // Outside search the filters may hide the linked conversation. They are reset only when it is
    // not listed, so a link to a visible one leaves the user's filters alone.
    if (!browser_->isSearchMode()) {
        const auto& listed = browser_->conversations();
        bool shown = std::any_of(listed.begin(), listed.end(),
                                 [&](const Conversation& c) { return c.id == *id; });
        if (!shown) {
            browser_->setPeriod(Period::all);
            browser_->setSelectedSources({});
            browser_->setSelectedKinds({});
        }
    }
    std::optional<double> time;
    if (auto t = item("t")) {
        time = numbers::parseDouble(*t);
        // A time that is not a finite number means no time at all.
        if (time && !std::isfinite(*time))
            time.reset();
    }
    browser_->open(*id, time);
}

// Reloads whatever happened, so a refused or failed restore shows the lists as the store has them.
void AppModel::restore(std::int64_t conversationID) {
    if (store_ && !refusesWrites()) {
        try {
            store_->restore(conversationID);
        } catch (const std::exception& error) {
            notice("戻せませんでした: " + errorText::of(error));
        }
    }
    reloadAll();
}

// Deletes a trashed conversation for good: player first, then the store's rows, then the audio
// files those rows named.
void AppModel::purge(std::int64_t conversationID) {
    if (!store_ || refusesWrites())
        return;
    // The player lets go of the audio before the store and the files change under it.
    if (browser_->player().conversationID() == conversationID)
        browser_->player().unload();
    std::vector<std::string> audioPaths;
    try {
        // The store hands back the audio paths as it deletes, since they could not be looked up
        // afterwards. When it throws, no file is touched.
        audioPaths = store_->deleteConversation(conversationID);
    } catch (const std::exception& error) {
        notice("消せませんでした: " + errorText::of(error));
        return;
    }
    // Stored paths may come from other devices: only regular files inside the audio folder are
    // removed, and every file left behind is counted for the user.
    std::size_t kept = 0;
    for (const auto& stored : audioPaths) {
        std::error_code error;
        auto named = paths_.audioURL(stored);
        if (named && !std::filesystem::exists(std::filesystem::symlink_status(*named, error)))
            continue;  // already gone
        // A path that audioURL refused reaches this point too; purgeableFile refuses it as well,
        // and it is counted as kept.
        auto file = purgeableFile(paths_, stored);
        if (!file || !std::filesystem::remove(*file, error) || error)
            ++kept;
    }
    if (kept > 0)
        notice("音声ファイル " + std::to_string(kept) + "件を消せませんでした");
    reloadAll();
}

}  // namespace quillmere
