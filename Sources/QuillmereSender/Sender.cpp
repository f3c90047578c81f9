/*
 * Runs the recorder's side of the link to a library: pairing, sending, mirroring, commands and
 * audio. tick drives one cycle: find a route that answers with the stored key, ask the pairing
 * status, flush the outbox, scan the mirror, then handle rights, commands and routes. Settings in
 * the store outlive the process, while link_, guarded by lock_, holds what was learned in this
 * one. setTarget raises link_.epoch and update drops results carrying an older epoch, so a cycle
 * still under way cannot report on a replaced target. Network calls are made without lock_ held.
 */
#include "QuillmereSender/Sender.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

/// The library of the data root, opened under an inter-process lock of the root: the
/// application and a headless run starting together on a new root would otherwise both find no
/// tables and both try to create them. A root where the lock cannot be taken is left to the
/// store, whose error says what is wrong with it.
std::shared_ptr<Store> openStore(const AppPaths& paths) {
    // Taken exclusively in spite of its name, and held until the return value is built, so it
    // covers the whole opening of the store.
    DataRootLock shared(paths.root / "open.lock");
    std::unique_lock guard(shared, std::defer_lock);
    try {
        privateFiles::createDirectories(paths.root);
        guard.lock();
    } catch (const std::exception&) {
    }
    return std::make_shared<Store>(paths);
}

/// Whether the stored text is an absolute library address.
bool isURL(const std::string& text) {
    if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0)
        return false;
    return SenderTarget::parseURL(text).has_value();
}

/// The host of an absolute address ("[::1]" keeps its brackets); the whole text without one.
std::string hostOf(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    std::string_view rest = url.substr(scheme + 3);
    // The path is cut off first, so that an "@" or ":" in it cannot mislead the next steps:
    // "u@host:8443/a@b" becomes "u@host:8443", then "host:8443", then "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    std::string_view host;
    // A bracketed IPv6 host contains colons itself, so it must be cut at its bracket and not at
    // the first colon.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    return host.empty() ? std::string(url) : std::string(host);
}

/// Seconds since 1970 as decimal text that always carries its fractional part.
std::string secondsText(Date date) {
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, date.secondsSince1970, std::chars_format::fixed);
    std::string result(text, ec == std::errc() ? end : text);
    // to_chars writes a whole number without a point, so 1700000000 becomes "1700000000.0" while
    // 1700000000.25 stays. The "n" in the set keeps "inf" and "nan" from getting the suffix.
    if (result.find_first_of(".eEn") == std::string::npos)
        result += ".0";
    return result;
}

// Tells flushCommands that a command is finished although it was refused: a 404 counts, while a
// 503 does not and leaves the command queued.
bool isClientRefusal(const TransferError& e) {
    return e.kind() == TransferError::Kind::rejected && e.status() >= 400 && e.status() <= 499;
}

}  // namespace

// Members are initialised in the order of their declaration, so store must stay declared before
// mirrorInbox_, which is given it.
Sender::Sender(const AppPaths& paths, const std::string& name)
    : paths(paths), store(openStore(paths)), outbox(std::make_shared<ChunkOutbox>(paths.root)),
      identity_(Identity::loadOrCreate(Identity::senderFile(paths.root), name)),
      mirrorInbox_(std::make_unique<MirrorInbox>(store)), cycleShared_(paths.root / "send.lock") {
    clearWorkFolder(paths, std::filesystem::file_time_type::clock::now());
    // A recorder's own library is open to AI tools unless the user has decided otherwise.
    if (!store->settingValue("ai_enabled")) {
        // Written straight to the store rather than through putSetting, so a failure here makes
        // the construction throw.
        store->setSettingValue("ai_enabled", "1");
        store->setSettingValue("ai_scope_days", "0");
        store->setSettingValue("ai_sources", "[]");
    }
}

namespace {

// Opens the database when its file exists and otherwise uses a store in memory. An error while
// looking for the file counts as its absence.
std::shared_ptr<Store> lookAtStore(const AppPaths& paths) {
    std::error_code ignored;
    if (std::filesystem::exists(paths.database(), ignored))
        return std::make_shared<Store>(paths, true);
    return Store::inMemory(paths);
}

// A newly made identity is not saved here, so another look at the same root without a stored one
// makes its own.
Identity lookAtIdentity(const AppPaths& paths, const std::string& name) {
    if (auto stored = Identity::load(Identity::senderFile(paths.root)))
        return *std::move(stored);
    return Identity::make(name);
}

}  // namespace

// Runs neither clearWorkFolder nor the writing of the ai_ settings that the other constructor
// does, as both would change the root.
Sender::Sender(const AppPaths& paths, const std::string& name, LookOnly)
    : paths(paths), store(lookAtStore(paths)),
      outbox(std::make_shared<ChunkOutbox>(paths.root, ChunkOutbox::LookOnly{})),
      identity_(lookAtIdentity(paths, name)), mirrorInbox_(std::make_unique<MirrorInbox>(store)),
      cycleShared_(paths.root / "send.lock") {}

void Sender::clearWorkFolder(const AppPaths& paths, std::filesystem::file_time_type now) {
    // Another process on the same root may be converting into the folder right now; a copy
    // being written is touched all the time, so only what nothing wrote for long is left over.
    std::error_code ec;
    // A missing folder sets ec and the loop does not run; an error while listing ends it early,
    // leaving the rest for another start.
    for (std::filesystem::directory_iterator it(paths.root / "tmp", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code timeError;
        // Whatever is not a regular file gets now as its time, so its age comes out as zero.
        // symlink_status does not follow links, so a link is not judged by the file it points to.
        const auto written = std::filesystem::symlink_status(it->path(), timeError).type() ==
                                     std::filesystem::file_type::regular
                                 ? std::filesystem::last_write_time(it->path(), timeError)
                                 : now;
        // A file whose time cannot be read stays too; one exactly workLeftoverAge old goes.
        if (timeError || now - written < workLeftoverAge)
            continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

// A store that cannot be read looks the same as a setting that is absent, so the readers built on
// this return nothing instead of throwing.
std::optional<std::string> Sender::setting(std::string_view key) const {
    try {
        return store->settingValue(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed write is dropped, so a cycle carries on and the old value stays in force. Callers that
// must know about a failure, such as setTarget, write to the store directly.
void Sender::putSetting(std::string_view key, const std::optional<std::string>& value) const {
    try {
        store->setSettingValue(key, value);
    } catch (const std::exception&) {
    }
}

// The change runs under lock_, so it must neither go to the network nor call a method that takes
// lock_, such as identity() or snapshot(). False means that the target was set again after the
// caller read its epoch, and nothing was changed.
template <class F> bool Sender::update(std::uint64_t epoch, F&& change) {
    std::lock_guard guard(lock_);
    if (link_.epoch != epoch)
        return false;
    change(link_);
    return true;
}

Identity Sender::identity() const {
    std::lock_guard guard(lock_);
    return identity_;
}

std::optional<Card> Sender::library() const {
    const auto text = setting("sender_library");
    if (!text)
        return std::nullopt;
    // A card that cannot be decoded counts as no library, which leaves target() empty as well.
    try {
        return JSONDecoder::decode<Card>(std::string_view(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Address and card are needed together: with either one missing or malformed the recorder counts
// as having no target.
std::optional<SenderTarget> Sender::target() const {
    const auto url = setting("sender_url");
    if (!url || !isURL(*url))
        return std::nullopt;
    auto card = library();
    if (!card)
        return std::nullopt;
    return SenderTarget{*url, std::move(*card)};
}

std::optional<BoxHTTP::Routes> Sender::routes() const {
    const auto text = setting("sender_routes");
    if (!text)
        return std::nullopt;
    try {
        return JSONDecoder::decode<BoxHTTP::Routes>(std::string_view(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Date> Sender::lastSentAt() const {
    const auto text = setting("sender_last_sent_at");
    // strtod skips leading white space, and on empty text it stops where it began, which the check
    // below would accept as 0 seconds; both are refused here.
    if (!text || text->empty() || text::isWhitespace(static_cast<unsigned char>(text->front())))
        return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    // The whole text must have been used: for "12.5x" strtod stops at the "x", and the result is
    // none.
    if (end != text->c_str() + text->size())
        return std::nullopt;
    return Date(seconds);
}

std::optional<BoxHTTP::Access> Sender::access() const {
    const auto text = setting("sender_access");
    if (!text)
        return std::nullopt;
    try {
        return JSONDecoder::decode<BoxHTTP::Access>(std::string_view(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<BoxHTTP::Command> Sender::commands() const {
    const auto text = setting("sender_commands");
    if (!text)
        return {};
    try {
        return JSONDecoder::decode<std::vector<BoxHTTP::Command>>(std::string_view(*text));
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<Date> Sender::oldestUnconsumed() const {
    std::lock_guard guard(lock_);
    if (link_.remote && link_.remote->waiting > 0)
        return link_.remote->oldest;
    return std::nullopt;
}

// Pairing and target.

void Sender::setTarget(const std::optional<SenderTarget>& target) {
    // Read before the settings are overwritten, to tell a change of library from a new address for
    // the same one.
    const auto noted = library();
    const std::optional<std::string> notedID =
        noted ? std::optional(noted->id) : std::optional<std::string>();
    // These writes come before link_ is touched, so if one throws, the link state and the epoch
    // stay as they were.
    store->setSettingValue("sender_url",
                           target ? std::optional(target->url) : std::optional<std::string>());
    store->setSettingValue("sender_library",
                           target ? std::optional(JSONEncoder::compact().encode(target->library))
                                  : std::optional<std::string>());
    if (target) {
        target->save(paths.root);
    } else {
        std::error_code ec;
        fs::remove(SenderTarget::file(paths.root), ec);
    }
    const std::optional<std::string> newID =
        target ? std::optional(target->library.id) : std::optional<std::string>();
    // Removing the target of a known library counts as a change too, since an absent id differs
    // from a present one. With the same id, the saved routes and the current route are kept.
    const bool otherLibrary = newID != notedID;
    if (otherLibrary)
        store->setSettingValue("sender_routes", std::nullopt);

    std::lock_guard guard(lock_);
    link_.remote.reset();
    link_.reachable = false;
    link_.busy = false;
    link_.keyChanged = false;
    // The previous library's address must never carry an audio fetch or show as the route of
    // the new one.
    if (otherLibrary)
        link_.currentRoute.reset();
    // Raised under the same lock as the resets, so no result of an older cycle can land between
    // them and bring old state back.
    ++link_.epoch;
}

Box::PairingStatus Sender::request(const Card& library, const std::string& url) {
    // Saved before the library is asked, so the target stays set when the request below throws.
    setTarget(SenderTarget{url, library});
    std::uint64_t epoch = 0;
    {
        // Must follow setTarget, which raises the epoch; a value read earlier would make the
        // update below drop the answer.
        std::lock_guard guard(lock_);
        epoch = link_.epoch;
    }
    const BoxClient client(url, identity(), library, pairingTimeout);
    const auto answer = client.request();
    update(epoch, [&](Link& link) {
        // The answer alone carries no counts, so the remote status starts with nothing waiting
        // until a cycle brings the full one.
        link.remote = BoxHTTP::Status{std::string(toRaw(answer)), 0, std::nullopt, {}};
        link.reachable = true;
    });
    return answer;
}

void Sender::rename(std::string_view name) {
    const std::string trimmed = text::trim(name);
    // Held through the save, so that two renames cannot leave one name in memory and the other in
    // the file.
    std::lock_guard guard(lock_);
    if (trimmed.empty() || trimmed == identity_.name)
        return;
    identity_.name = trimmed;
    identity_.save(Identity::senderFile(paths.root));
}

void Sender::adoptLibraryName(const Card& answer, const SenderTarget& target) {
    const std::string name = text::trim(answer.name);
    if (name.empty() || name == target.library.name)
        return;
    // Takes nothing but the name from the answer; id and key stay those of the stored card. The
    // epoch is left alone because the library is still the same.
    Card renamed = target.library;
    renamed.name = name;
    std::string encoded;
    try {
        // Encoded before either copy is written, so a failure here leaves both the setting and the
        // file unchanged.
        encoded = JSONEncoder::compact().encode(renamed);
    } catch (const std::exception&) {
        return;
    }
    putSetting("sender_library", encoded);
    try {
        SenderTarget{target.url, renamed}.save(paths.root);
    } catch (const std::exception&) {
    }
}

// The send cycle.

std::string Sender::noRouteText(std::string_view url) {
    return "Quillmere の受け口につながりません（" + hostOf(url) + "）。つながったら送ります";
}

std::string Sender::busyText(std::string_view url) {
    return "Quillmere が混み合っています（" + hostOf(url) + "）。次の機会に送ります";
}

std::string Sender::keyChangedText(std::string_view libraryName) {
    return "送り先「" + std::string(libraryName) +
           "」の受け口が、申し込んだときと違う鍵の名刺を返しました。別の機器が Quillmere "
           "のふりをしているおそれがあるので送りません。Quillmere "
           "を入れ直したなら、登録し直してください";
}

Sender::Status Sender::tick(const std::vector<std::string>& alternates) {
    // Must come before the file lock: cycleShared_ is one object for all threads, and its lock()
    // returns at once when already held, so it keeps processes apart but not threads.
    std::lock_guard cycle(cycle_);
    // A lock file that cannot be opened leaves this cycle unguarded against other processes
    // rather than skipped: the cycle reports the broken root itself.
    std::unique_lock others(cycleShared_, std::defer_lock);
    try {
        others.lock();
    } catch (const std::exception&) {
    }
    std::uint64_t epoch = 0;
    {
        // Read before target(). If the target changes in between, this cycle's updates are
        // dropped; in the other order, results about the old target could pass under the new
        // epoch.
        std::lock_guard guard(lock_);
        epoch = link_.epoch;
    }
    const Identity me = identity();
    const auto target = this->target();
    if (!target)
        return snapshot();

    // The stored address is tried first, so an alternate is used when that one does not answer
    // with the right card.
    std::vector<std::string> candidates{target->url};
    candidates.insert(candidates.end(), alternates.begin(), alternates.end());
    std::set<std::string> tried;
    bool mismatch = false;
    std::optional<std::string> route;
    for (const auto& candidate : candidates) {
        // An address listed twice would otherwise cost helloTimeout twice when nothing answers
        // there.
        if (!tried.insert(candidate).second)
            continue;
        Card answer;
        try {
            answer = BoxClient::hello(candidate, helloTimeout);
        } catch (const std::exception&) {
            continue;
        }
        // Both id and key must match before the address is used or its name adopted, since an id
        // alone can be repeated by another device.
        if (answer.id == target->library.id && answer.publicKey == target->library.publicKey) {
            route = candidate;
            adoptLibraryName(answer, *target);
            break;
        }
        // Counts as a changed key when the known id comes with another key, or when the stored
        // address answers with any wrong card. A different library at an alternate address is
        // merely passed over. The search goes on, and a later match makes the mismatch irrelevant.
        if (answer.id == target->library.id || candidate == target->url)
            mismatch = true;
    }
    if (!route) {
        update(epoch, [&](Link& link) {
            // After a mismatch something did answer, and sendProblem looks at reachable before
            // keyChanged, so false here would hide the key warning. sendError stays empty then
            // because snapshot() builds that text itself.
            link.reachable = mismatch;
            link.busy = false;
            link.keyChanged = mismatch;
            link.sendError = mismatch ? std::nullopt : std::optional(noRouteText(target->url));
        });
        return snapshot();
    }

    update(epoch, [&](Link& link) {
        // Published before the rest of the cycle, so fetchAudio can use the route while sending is
        // still going on.
        link.currentRoute = route;
        link.keyChanged = false;
        link.reachable = true;
    });
    const BoxClient client(*route, me, target->library, requestTimeout);

    // The pairing status; a library that no longer knows this recorder gets its card again.
    std::optional<BoxHTTP::Status> status;
    // The outer try also catches what the inner handler throws: the passed-on error as well as a
    // failure of the second status().
    try {
        try {
            status = client.status();
        } catch (const TransferError& e) {
            // Only a 401 means that the card should be handed over again. A failure of that
            // request is ignored, because the status() after it shows whether it helped.
            if (e.kind() != TransferError::Kind::rejected || e.status() != 401)
                throw;
            try {
                client.request();
            } catch (const std::exception&) {
            }
            status = client.status();
        }
    } catch (const std::exception& error) {
        // The handler catches every standard exception, so the cast finds out whether the library
        // itself answered. A 503 is reported as busy, anything else as out of reach.
        const auto* refusal = dynamic_cast<const TransferError*>(&error);
        const bool busy =
            refusal && refusal->kind() == TransferError::Kind::rejected && refusal->status() == 503;
        update(epoch, [&](Link& link) {
            link.reachable = false;
            link.busy = busy;
            link.sendError = busy ? busyText(target->url) : noRouteText(target->url);
        });
        return snapshot();
    }
    // Without approval the cycle ends here: the outbox keeps its items, and no mirror, rights or
    // commands are exchanged.
    if (status->status != "approved") {
        update(epoch, [&](Link& link) {
            link.busy = false;
            link.sendError.reset();
            link.remote = status;
        });
        return snapshot();
    }
    // A target changed while the cycle waited: the rest belongs to the next cycle.
    if (!update(epoch, [](Link&) {}))
        return snapshot();

    const auto flushed = outbox->flush(client, me, target->library);
    // What was sent changes the counts the library reports, so the status is asked again; if that
    // fails, the earlier one is kept.
    if (flushed.sent > 0) {
        putSetting("sender_last_sent_at", secondsText(clock()));
        try {
            status = client.status();
        } catch (const std::exception&) {
        }
    }
    update(epoch, [&](Link& link) {
        link.busy = flushed.busy;
        // Busy is tested before the error text, and a flush with neither clears the message of an
        // earlier cycle.
        link.sendError = flushed.busy ? std::optional(busyText(target->url))
                         : flushed.error
                             ? std::optional("Quillmere に送れません: " + *flushed.error)
                             : std::nullopt;
    });

    // Runs even when the flush failed or was told to wait: receiving does not depend on sending.
    const auto report = mirrorInbox_->scan(client, me, target->library);
    update(epoch, [&](Link& link) { link.mirrorReport = report; });

    // Reads link_.mirrorReport, so the report of this scan must be stored first.
    askForFullMirrorIfStuck(client, clock(), epoch);

    try {
        saveAccess(client.access());
    } catch (const std::exception&) {
    }

    flushCommands(client, epoch);

    try {
        putSetting("sender_routes", JSONEncoder::compact().encode(client.routes()));
    } catch (const std::exception&) {
    }

    // Until here snapshot() shows the remote status from before this cycle.
    update(epoch, [&](Link& link) { link.remote = status; });
    return snapshot();
}

// Commands, rights, audio.

void Sender::saveCommands(const std::vector<BoxHTTP::Command>& commands) const {
    // An empty queue clears the setting instead of storing an empty list; commands() returns
    // nothing for either.
    if (commands.empty()) {
        putSetting("sender_commands", std::nullopt);
        return;
    }
    try {
        putSetting("sender_commands", JSONEncoder::compact().encode(commands));
    } catch (const std::exception&) {
    }
}

void Sender::enqueue(const BoxHTTP::Command& command) {
    // The queue exists only as the text of a setting, so reading, changing and writing it back
    // must happen under one lock, or a command added meanwhile would be lost.
    std::lock_guard guard(commandsLock_);
    auto queue = commands();
    // A newer command replaces a queued one of the same kind for the same conversation and goes to
    // the end: with one kind queued for 7 and 9, another for 7 leaves 9, then 7. Trash commands
    // are added without replacing any.
    if (command.kind != BoxHTTP::Command::Kind::trash)
        std::erase_if(queue, [&](const BoxHTTP::Command& queued) {
            return queued.kind == command.kind && queued.conversation == command.conversation;
        });
    queue.push_back(command);
    saveCommands(queue);
}

void Sender::flushCommands(const BoxClient& client, std::uint64_t epoch) {
    // Each round takes the stored queue afresh and removes only the command it finished, by
    // its id, so that commands queued while the library answers are kept.
    std::set<std::string> finished;
    for (;;) {
        std::optional<BoxHTTP::Command> first;
        {
            std::lock_guard guard(commandsLock_);
            const auto queue = commands();
            if (queue.empty())
                return;
            first = queue.front();
        }
        // A finished command that stays first could not be removed: leave it to the next cycle
        // rather than send it again now.
        if (!finished.insert(first->id).second)
            return;
        std::optional<std::string> error;
        try {
            client.command(*first);
        } catch (const TransferError& e) {
            // The command stays at the front and the round ends, so later commands do not overtake
            // it.
            if (!isClientRefusal(e))
                return;
            // A refused command is removed below like a successful one, so it cannot block the
            // queue; its reason survives in commandError.
            error = "Quillmere に断られました: " + e.text();
        } catch (const std::exception&) {
            return;
        }
        // Success passes an empty error, which clears an older text, so the last finished command
        // decides what is shown.
        update(epoch, [&](Link& link) { link.commandError = error; });
        // Locked anew because enqueue may have changed the queue during the network call; removing
        // by id works even if the command has moved or was replaced.
        std::lock_guard guard(commandsLock_);
        auto queue = commands();
        std::erase_if(queue, [&](const BoxHTTP::Command& c) { return c.id == first->id; });
        saveCommands(queue);
    }
}

void Sender::saveAccess(const BoxHTTP::Access& access) const {
    // Equal rights are not written again; the member call needs this because the parameter hides
    // its name.
    if (this->access() == access)
        return;
    try {
        putSetting("sender_access", JSONEncoder::compact().encode(access));
    } catch (const std::exception&) {
    }
}

void Sender::askForFullMirrorIfStuck(const BoxClient& client, Date now, std::uint64_t epoch) {
    bool ask = false;
    update(epoch, [&](Link& link) {
        // Once nothing waits, the clock stops, and a later wait has to last the full delay again.
        if (link.mirrorReport.waiting < 1) {
            link.waitingSince.reset();
            return;
        }
        if (!link.waitingSince)
            link.waitingSince = now;
        // Both the wait and the pause since the last request must reach stuckMirrorDelay: with
        // waiting first seen at 0 and a delay of D, the first request goes out at D and the next
        // at 2D at the earliest. If the epoch is outdated, this does not run and ask stays false.
        ask = now.since(*link.waitingSince) >= stuckMirrorDelay &&
              (!link.lastResendAsk || now.since(*link.lastResendAsk) >= stuckMirrorDelay);
    });
    if (!ask)
        return;
    try {
        client.request();
    } catch (const std::exception&) {
    }
    // Noted even when the request failed, so that a library in trouble is asked once per delay and
    // not in each cycle.
    update(epoch, [&](Link& link) { link.lastResendAsk = now; });
}

std::pair<EnvelopeMeta, Bytes> Sender::fetchAudio(std::int64_t conversation) const {
    const auto target = this->target();
    std::optional<std::string> route;
    {
        std::lock_guard guard(lock_);
        // The route is kept after a failed cycle, so reachable must be tested with it. cycle_ is
        // not taken, so audio can be fetched while a cycle runs.
        if (link_.reachable)
            route = link_.currentRoute;
    }
    const Identity me = identity();
    if (!target || !route)
        throw TransferError::unreachable(
            "Quillmere につながっていません。つながってから、もう一度押してください");
    const BoxClient client(*route, me, target->library, audioTimeout);
    return client.audio(conversation);
}

// Status.

Sender::Status Sender::status() const { return snapshot(); }

Sender::Status Sender::snapshot() const {
    Link link;
    Status s;
    {
        // Link state and card are copied together, and the slower reads of store and outbox follow
        // without lock_. The parts of one status may therefore stem from slightly different
        // moments.
        std::lock_guard guard(lock_);
        link = link_;
        s.me = identity_.card();
    }
    const auto target = this->target();
    if (target) {
        s.url = target->url;
        s.library = target->library;
    }
    s.route = link.reachable ? link.currentRoute : std::nullopt;
    s.routes = routes();
    const auto remoteStatus =
        link.remote ? fromRaw<Box::PairingStatus>(link.remote->status) : std::nullopt;
    // With a target saved, a missing or unknown remote status is shown as requested; without one
    // it is none.
    s.libraryStatus =
        remoteStatus.value_or(target ? Box::PairingStatus::requested : Box::PairingStatus::none);
    s.reachable = link.reachable;
    s.busy = link.busy;
    s.keyChanged = link.keyChanged;
    s.outgoing.waiting = link.remote ? link.remote->waiting : 0;
    if (link.remote && link.remote->waiting > 0)
        s.oldestUnconsumed = link.remote->oldest;
    if (link.remote)
        s.notTaken = link.remote->notTaken;

    const auto queued = outbox->items();
    // Counts what is still in this recorder's outbox, unlike outgoing.waiting, which is the number
    // the library last reported.
    s.pending = static_cast<std::int64_t>(queued.size());
    for (const auto& item : queued)
        if (item.meta.kind == EnvelopeMeta::Kind::file)
            ++s.pendingFiles;
    s.pendingBytes = outbox->bytes();
    s.lastSentAt = lastSentAt();
    // The key warning takes precedence over a stored error and is built here with the library's
    // current name.
    s.sendError = link.keyChanged
                      ? std::optional(keyChangedText(target ? target->library.name : ""))
                      : link.sendError;
    // If the store fails, the mirror state keeps its default and the rest of the status is still
    // returned.
    try {
        s.mirror = store->mirrorState();
    } catch (const std::exception&) {
    }
    s.mirrorReport = link.mirrorReport;
    s.access = access();
    s.pendingCommands = static_cast<std::int64_t>(commands().size());
    s.commandError = link.commandError;
    s.at = Date::now();
    return s;
}

}  // namespace quillmere
