/*
 * Turns edits of the query and filters into reads of the library off the main thread, and user
 * actions into calls on the service, and shows the outcome through fields that announce their own
 * change. A list, source or search read takes a number from a counter before it starts; its answer
 * returns to the main thread and is applied only if that number is still current. List and sources
 * travel through `lists` and `main`, searches through `background` and the application's event
 * queue. Whether the query holds terms decides if a refresh loads the list or searches.
 */
#include "QuillmereUI/Browser/ConversationBrowser.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <exception>
#include <thread>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereUI/Desktop/QtMainExecutor.hpp"

namespace quillmere {
namespace {

/// The same wall-clock time `days` calendar days away, in the current time zone.
std::optional<Date> addingDays(Date date, int days) {
    auto r = LocalZone::reading(date);
    if (!r)
        return std::nullopt;
    // Moves calendar fields instead of adding multiples of 86400 seconds, so 09:30 stays 09:30
    // when the clocks change in between. The day may leave its month here: the 3rd less 7 days is
    // passed as day -4, and LocalZone::date has to carry that into the month before.
    auto moved = LocalZone::date(r->year, r->month, r->day + days, r->hour, r->minute, r->second);
    if (!moved)
        return std::nullopt;
    // The part below a second is taken from the original time and added to the rebuilt one. Using
    // floor keeps it positive before 1970 as well: for -0.25 it is -0.25 - (-1) = 0.75.
    const double fraction = date.secondsSince1970 - std::floor(date.secondsSince1970);
    return moved->adding(fraction);
}

/// The start of the day that contains `date`, `days` days later.
std::optional<Date> startOfDay(Date date, int days = 0) {
    auto r = LocalZone::reading(date);
    if (!r)
        return std::nullopt;
    return LocalZone::date(r->year, r->month, r->day + days, 0, 0, 0);
}

bool finite(double value) { return std::isfinite(value); }

/// Queues `work` onto the main thread from any thread. The application object lives as long as
/// the process, so the queued call never targets an object that is gone; the work itself checks
/// its browser there, on the thread that destroys it.
void onMainThread(std::function<void()> work) {
    // The queued connection defers the call even when the caller is already on the main thread, so
    // the work never runs inside its caller. Without an application object the work is dropped.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace

// Fills in those parts of the environment that the caller left empty and only then uses them: the
// first dates come from `now`, so its default has to be in place before they are set.
ConversationBrowser::ConversationBrowser(std::shared_ptr<Store> store, Environment environment,
                                         QObject* parent)
    : QObject(parent), store_(std::move(store)), environment_(std::move(environment)) {
    if (!environment_.now)
        environment_.now = &Date::now;
    if (!environment_.after)
        environment_.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            // The browser is the timer's context object, so Qt drops the pending call when the
            // browser is destroyed.
            QTimer::singleShot(delay, this, std::move(work));
        };
    if (!environment_.background)
        environment_.background = [](std::function<void()> work) {
            // Each search gets its own thread, so a slow older search does not hold up a newer
            // one; the older answer is discarded later by its number.
            std::thread(std::move(work)).detach();
        };
    if (!environment_.lists) {
        // A std::function has to be copyable, so the queue is held through a shared pointer and
        // lives until the last copy of the function is gone.
        auto queue = std::make_shared<SerialQueue>("app.quillmere.browser.lists");
        environment_.lists = [queue](std::function<void()> work) { queue->post(std::move(work)); };
    }
    // The application object lives as long as the process, so a queued answer never targets an
    // object that is gone; the answer itself checks its browser there, on the thread that
    // destroys it.
    if (!environment_.main)
        environment_.main = std::make_shared<QtMainExecutor>();
    if (!environment_.copyText)
        environment_.copyText = [](const std::string& text) {
            auto* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(QString::fromStdString(text));
        };
    player_ = std::make_unique<AudioPlayer>(environment_.openFile);
    const Date created = environment_.now();
    // The custom range begins as the seven days up to now; if the date cannot be moved, both ends
    // are the moment of creation.
    customTo_ = created;
    customFrom_ = addingDays(created, -7).value_or(created);
}

ConversationBrowser::~ConversationBrowser() = default;

// MARK: Fields

namespace {

// Stores the value first and emits afterwards, so a slot that reads the field already sees the new
// value. T is deduced from the field and from the value, so both must have exactly the same type.
template <class T, class Signal>
void assign(ConversationBrowser* browser, T& field, T value, Signal signal) {
    if (field == value)
        return;
    field = std::move(value);
    emit(browser->*signal)();
}

}  // namespace

void ConversationBrowser::setQuery(const std::string& query) {
    // The comparison is made here and not left to assign, because an equal text must also skip the
    // scheduling; otherwise writing the same text back would restart the delay.
    if (query_ == query)
        return;
    query_ = query;
    emit queryChanged();
    scheduleSearch(searchDelay);
}

void ConversationBrowser::setPeriod(Period period) {
    assign(this, period_, period, &ConversationBrowser::periodChanged);
    // Needed even for an unchanged period: `today`, `week` and `month` are measured from the
    // current time, so the same choice can give another filter later.
    refresh();
}

void ConversationBrowser::setCustomFrom(Date day) {
    assign(this, customFrom_, day, &ConversationBrowser::customFromChanged);
    // Outside `custom` the stored day has no part in the filter, so there is nothing to load
    // again.
    if (period_ == Period::custom)
        refresh();
}

void ConversationBrowser::setCustomTo(Date day) {
    assign(this, customTo_, day, &ConversationBrowser::customToChanged);
    if (period_ == Period::custom)
        refresh();
}

void ConversationBrowser::setSelectedSources(std::set<std::string> sources) {
    assign(this, selectedSources_, std::move(sources),
           &ConversationBrowser::selectedSourcesChanged);
    refresh();
}

void ConversationBrowser::setSelectedKinds(std::set<ConversationKind> kinds) {
    assign(this, selectedKinds_, std::move(kinds), &ConversationBrowser::selectedKindsChanged);
    refresh();
}

void ConversationBrowser::setSelection(std::optional<std::int64_t> conversationID) {
    assign(this, selection_, conversationID, &ConversationBrowser::selectionChanged);
}

void ConversationBrowser::setPendingSeek(std::optional<PendingSeek> seek) {
    assign(this, pendingSeek_, seek, &ConversationBrowser::pendingSeekChanged);
}

void ConversationBrowser::setDetailRevision(int revision) {
    assign(this, detailRevision_, revision, &ConversationBrowser::detailRevisionChanged);
}

void ConversationBrowser::setJumpRequest(std::optional<JumpRequest> request) {
    assign(this, jumpRequest_, std::move(request), &ConversationBrowser::jumpRequestChanged);
}

void ConversationBrowser::setDetailEngine(std::optional<std::string> engine) {
    assign(this, detailEngine_, std::move(engine), &ConversationBrowser::detailEngineChanged);
}

void ConversationBrowser::setRowProgress(std::unordered_map<RowKey, JobProgress> progress) {
    assign(this, rowProgress_, std::move(progress), &ConversationBrowser::rowProgressChanged);
}

// Edits the map in place, which leaves assign no old value to compare with, so the signal is
// emitted directly.
void ConversationBrowser::setRowProgress(const RowKey& key, std::optional<JobProgress> progress) {
    if (progress)
        rowProgress_[key] = *progress;
    else
        rowProgress_.erase(key);
    emit rowProgressChanged();
}

void ConversationBrowser::setNotice(std::optional<std::string> notice) {
    assign(this, notice_, std::move(notice), &ConversationBrowser::noticeChanged);
}

void ConversationBrowser::setStandingNotice(std::optional<std::string> notice) {
    assign(this, standingNotice_, std::move(notice), &ConversationBrowser::standingNoticeChanged);
}

void ConversationBrowser::setConversations(std::vector<Conversation> value) {
    assign(this, conversations_, std::move(value), &ConversationBrowser::conversationsChanged);
}

void ConversationBrowser::setResults(std::vector<ConversationResult> value) {
    assign(this, results_, std::move(value), &ConversationBrowser::resultsChanged);
}

void ConversationBrowser::setSearching(bool value) {
    assign(this, isSearching_, value, &ConversationBrowser::isSearchingChanged);
}

void ConversationBrowser::setSources(std::vector<std::string> value) {
    assign(this, sources_, std::move(value), &ConversationBrowser::sourcesChanged);
}

void ConversationBrowser::setMinutesInProgress(std::set<std::int64_t> value) {
    assign(this, minutesInProgress_, std::move(value),
           &ConversationBrowser::minutesInProgressChanged);
}

void ConversationBrowser::setMinutesProgress(std::map<std::int64_t, double> value) {
    assign(this, minutesProgress_, std::move(value), &ConversationBrowser::minutesProgressChanged);
}

void ConversationBrowser::setFetchingAudio(std::optional<std::int64_t> value) {
    assign(this, fetchingAudio_, value, &ConversationBrowser::fetchingAudioChanged);
}

// MARK: Filter and loading

SearchFilter ConversationBrowser::filter() const {
    SearchFilter filter;
    filter.sources = selectedSources_;
    filter.kinds = selectedKinds_;
    // Taken afresh on each call, so a filter is only as current as the moment it was built; each
    // load or search builds its own.
    const Date now = environment_.now();
    switch (period_) {
    case Period::all:
        break;
    case Period::today:
        filter.from = startOfDay(now);
        break;
    // The rolling periods keep the time of day: at 15:20 on the 20th, `week` begins at 15:20 on
    // the 13th, not at midnight.
    case Period::week:
        filter.from = addingDays(now, -7);
        break;
    case Period::month:
        filter.from = addingDays(now, -30);
        break;
    case Period::custom:
        filter.from = startOfDay(customFrom_);
        // The last chosen day counts in full, because the bound is the start of the day after:
        // with customTo_ at 15:00 on the 9th, `to` is 00:00 on the 10th.
        filter.to = startOfDay(customTo_, 1);
        break;
    }
    // A bound whose date could not be computed is absent, as for `all`, and leaves the filter open
    // on that side.
    return filter;
}

bool ConversationBrowser::isSearchMode() const { return !Store::terms(query_).empty(); }

// Each argument both asks for a read and says what to do if it fails. An absent one leaves its
// field and its number untouched, so an earlier load of that kind still counts.
void ConversationBrowser::load(std::optional<OnFailure> sources, std::optional<OnFailure> list) {
    std::optional<std::uint64_t> sourcesTurn, listTurn;
    std::optional<SearchFilter> listFilter;
    if (sources)
        sourcesTurn = ++sourcesGeneration_;
    if (list) {
        listTurn = ++listGeneration_;
        // The filter as it is now: later edits ask for a load of their own.
        listFilter = filter();
    }
    // The work holds the store and the executor itself, so it can finish after the browser is
    // gone. The guard is only carried along on the worker and is tested on the main thread, where
    // the browser lives.
    environment_.lists([guard = QPointer<ConversationBrowser>(this), store = store_,
                        main = environment_.main, sources, list, sourcesTurn, listTurn,
                        listFilter = std::move(listFilter)]() mutable {
        std::optional<std::vector<std::string>> sourcesRead;
        std::optional<std::vector<Conversation>> listRead;
        // The two reads fail separately: an exception leaves its own result absent, and the other
        // result is still delivered.
        if (sourcesTurn) {
            try {
                sourcesRead = store->sources();
            } catch (const std::exception&) {
            }
        }
        if (listTurn) {
            try {
                listRead = store->conversations(*listFilter, listLimit);
            } catch (const std::exception&) {
            }
        }
        main->post([guard = std::move(guard), sources, list, sourcesTurn, listTurn,
                    sourcesRead = std::move(sourcesRead),
                    listRead = std::move(listRead)]() mutable {
            if (!guard)
                return;
            // Two quick filter changes may ask for list loads 4 and 5; when answer 4 arrives,
            // listGeneration_ is already 5 and its list is dropped. Sources read in the same job
            // are judged by their own number and may still be applied.
            if (sourcesTurn && *sourcesTurn == guard->sourcesGeneration_) {
                if (sourcesRead)
                    guard->setSources(std::move(*sourcesRead));
                else if (*sources == OnFailure::empty)
                    guard->setSources({});
            }
            if (listTurn && *listTurn == guard->listGeneration_) {
                if (listRead)
                    guard->setConversations(std::move(*listRead));
                else if (*list == OnFailure::empty)
                    guard->setConversations({});
            }
        });
    });
}

void ConversationBrowser::loadList() { load(std::nullopt, OnFailure::empty); }

void ConversationBrowser::reload() {
    if (!store_)
        return;
    // In search mode the list is left as it is; scheduleSearch loads it once the query has no
    // terms left.
    if (isSearchMode()) {
        load(OnFailure::empty, std::nullopt);
        scheduleSearch(std::chrono::milliseconds(0));
        return;
    }
    load(OnFailure::empty, OnFailure::empty);
    // The old search results go at once, while the list keeps its present content until the answer
    // arrives.
    setResults({});
}

void ConversationBrowser::refresh() {
    if (!store_)
        return;
    if (isSearchMode()) {
        scheduleSearch(std::chrono::milliseconds(0));
        return;
    }
    loadList();
    setResults({});
}

void ConversationBrowser::refreshKeepingSearch() {
    if (!store_)
        return;
    // In search mode only the sources are read and no search is scheduled, so a running search
    // keeps its number and the shown results stay.
    load(OnFailure::keep, isSearchMode() ? std::nullopt : std::optional(OnFailure::keep));
}

void ConversationBrowser::scheduleSearch(std::chrono::milliseconds delay) {
    const auto generation = ++searchGeneration_;  // cancels the search that was waiting
    if (!store_)
        return;
    // The number has already been raised above, so a search that is still running cannot put its
    // results back after they are cleared here.
    if (!isSearchMode()) {
        setResults({});
        setSearching(false);
        loadList();
        return;
    }
    // Query and filter are copied now, so a delayed search answers what was asked when it was
    // scheduled; later edits schedule a search of their own.
    std::string query = query_;
    SearchFilter filter = this->filter();
    setSearching(true);
    if (delay.count() > 0) {
        environment_.after(delay, [this, guard = QPointer<ConversationBrowser>(this), generation,
                                   query = std::move(query), filter = std::move(filter)]() mutable {
            // The guard comes first, because the members may be read only while the browser
            // exists. Two keystrokes within 250 ms schedule searches 1 and 2; when the first delay
            // ends, the current number is 2 and search 1 never starts.
            if (guard && generation == searchGeneration_)
                startSearch(generation, std::move(query), std::move(filter));
        });
    } else {
        startSearch(generation, std::move(query), std::move(filter));
    }
}

void ConversationBrowser::startSearch(std::uint64_t generation, std::string query,
                                      SearchFilter filter) {
    environment_.background([guard = QPointer<ConversationBrowser>(this), store = store_,
                             generation, query = std::move(query),
                             filter = std::move(filter)]() mutable {
        std::vector<ConversationResult> answer;
        try {
            answer = store->search(query, filter, searchLimit, searchHits, true);
        } catch (const std::exception&) {
            // A search that throws counts as one without results, so the answer is still delivered
            // and the searching state ends.
            answer.clear();
        }
        onMainThread([guard = std::move(guard), generation, answer = std::move(answer)]() mutable {
            // Checked a second time, since the query or a filter may have changed while the search
            // ran. A dropped answer also leaves isSearching_ alone, because the newer request has
            // already set it.
            if (!guard || generation != guard->searchGeneration_)
                return;
            guard->setResults(std::move(answer));
            guard->setSearching(false);
        });
    });
}

// MARK: Actions

void ConversationBrowser::open(std::int64_t conversationID, std::optional<double> time) {
    // NaN or infinity is no position to play from, so the call becomes a plain selection.
    if (time && !finite(*time))
        time.reset();
    // Stored before the selection changes, so that a slot of selectionChanged already finds the
    // seek waiting.
    if (time)
        setPendingSeek(PendingSeek{conversationID, *time});
    // Selecting the same conversation again would emit nothing, so no view would be prompted to
    // act on the seek. It is played here instead and then cleared, so that it is not carried out a
    // second time.
    if (selection_ == conversationID && time) {
        playAt(conversationID, *time);
        setPendingSeek(std::nullopt);
        return;
    }
    setSelection(conversationID);
}

AudioStatus ConversationBrowser::audioStatus(std::int64_t conversationID) const {
    // The browser does not own the service; locking keeps it alive for the length of this call.
    auto service = service_.lock();
    if (!service)
        return AudioStatus::unavailable("音声がありません");
    return service->audioStatus(conversationID);
}

// The time stays in conversation time, and the offset given to load relates it to the file: with
// offset 120, time 150 lies 30 seconds into the file. The file has to be loaded before play can
// refer to it.
void ConversationBrowser::playLoaded(const std::filesystem::path& file, double offset,
                                     std::int64_t conversationID, double time) {
    player_->load(file, conversationID, offset);
    player_->play(finite(time) ? std::optional<double>(time) : std::nullopt);
}

void ConversationBrowser::playAt(std::int64_t conversationID, double time) {
    auto status = audioStatus(conversationID);
    switch (status.kind) {
    case AudioStatus::Kind::local:
        playLoaded(status.path, status.offset, conversationID, time);
        return;
    case AudioStatus::Kind::unavailable:
        setNotice(status.reason);
        return;
    case AudioStatus::Kind::remote:
        break;
    }
    auto service = service_.lock();
    if (!service || fetchingAudio_)
        return;
    // Marked before the service is asked, so that an answer given within the call itself would
    // still be the one to clear the mark.
    setFetchingAudio(conversationID);
    QPointer<ConversationBrowser> guard(this);
    service->prepareAudio(
        conversationID, [guard, conversationID, time](ServiceResult<PreparedAudio> answer) {
            // The browser may be gone by the time the audio arrives. The fields are changed here
            // without a hop, so the service has to answer on the main thread.
            if (!guard)
                return;
            if (answer.ok())
                guard->playLoaded(answer.value->url, answer.value->offset, conversationID, time);
            else
                guard->setNotice("音声を取り寄せられません: " + answer.error);
            // Cleared after success and failure alike; a mark left behind would block every later
            // fetch.
            guard->setFetchingAudio(std::nullopt);
        });
}

void ConversationBrowser::jump(std::int64_t conversationID, double time) {
    if (!finite(time))
        return;
    // The new request carries a random id, so assign sees a difference and signals again even when
    // the same place is asked for twice.
    setJumpRequest(JumpRequest(conversationID, time));
    auto service = service_.lock();
    // Asking first lets the transcript scroll without a notice when there is no audio; playAt
    // would report the reason.
    if (service && service->audioStatus(conversationID).playable())
        playAt(conversationID, time);
}

bool ConversationBrowser::canEdit() const {
    auto service = service_.lock();
    return service && service->canEdit();
}

void ConversationBrowser::copyForAI(std::int64_t conversationID,
                                    const std::optional<std::string>& engine) {
    if (!store_)
        return;
    std::optional<std::string> text;
    try {
        text = store_->markdown(conversationID, engine, true);
    } catch (const std::exception&) {
        return;
    }
    if (!text)
        return;
    // Reached only with a complete text in hand, so a failed read leaves the clipboard as it was.
    environment_.copyText(*text);
    setNotice("AI 用の Markdown をコピーしました（" + std::to_string(text::graphemeCount(*text)) +
              "字）。貼り付けた先の AI には、この会話が渡ります");
}

void ConversationBrowser::makeMinutes(std::int64_t conversationID, std::function<void()> done) {
    auto service = service_.lock();
    // A second request for the same conversation starts nothing. As `done` takes no argument, the
    // caller cannot tell this case from a finished job.
    if (!service || minutesInProgress_.count(conversationID)) {
        if (done)
            done();
        return;
    }
    // Both records are made before the service is asked: minutesInProgress_ bars a second job for
    // this conversation, and minutesJobs_ tells whose progress reports count.
    const auto job = ++nextMinutesJob_;
    minutesJobs_[conversationID] = job;
    // Changed as a copy, because assign compares against the field: an edit in place would look
    // unchanged and emit nothing.
    auto running = minutesInProgress_;
    running.insert(conversationID);
    setMinutesInProgress(std::move(running));

    QPointer<ConversationBrowser> guard(this);
    // Progress may come from any thread; each report hops to the main thread and is stored only
    // while the job that sent it still runs, so that a late report never shows at the start of
    // the next job for the same conversation.
    auto progress = [guard, conversationID, job](double fraction) {
        onMainThread([guard, conversationID, job, fraction] {
            if (!guard)
                return;
            // If job 7 has ended and job 8 runs for the same conversation, a queued report of job
            // 7 finds 8 here and is dropped. If no new job was started, it finds no entry and is
            // dropped as well.
            auto current = guard->minutesJobs_.find(conversationID);
            if (current == guard->minutesJobs_.end() || current->second != job)
                return;
            auto values = guard->minutesProgress_;
            values[conversationID] = fraction;
            guard->setMinutesProgress(std::move(values));
        });
    };
    service->makeMinutes(
        conversationID, std::move(progress),
        [guard, conversationID, job, done = std::move(done)](ServiceResult<std::string> answer) {
            // The call of `done` stands outside this test, so the caller learns of the end even
            // when the browser is gone.
            if (guard) {
                if (answer.ok()) {
                    // The raised revision announces new stored content to whoever shows the
                    // conversation; the list is then read again without disturbing a search.
                    guard->setDetailRevision(guard->detailRevision_ + 1);
                    guard->refreshKeepingSearch();
                } else {
                    guard->setNotice("議事録を作れませんでした: " + answer.error);
                }
                // With the number gone, reports still queued behind this answer no longer match
                // and cannot bring back the progress that is erased below.
                if (auto current = guard->minutesJobs_.find(conversationID);
                    current != guard->minutesJobs_.end() && current->second == job)
                    guard->minutesJobs_.erase(current);
                auto running = guard->minutesInProgress_;
                running.erase(conversationID);
                guard->setMinutesInProgress(std::move(running));
                auto values = guard->minutesProgress_;
                values.erase(conversationID);
                guard->setMinutesProgress(std::move(values));
            }
            if (done)
                done();
        });
}

bool ConversationBrowser::setTitle(std::int64_t conversationID,
                                   const std::optional<std::string>& title) {
    auto service = service_.lock();
    // Without a service nothing is stored: the list is still refreshed, but the result is false.
    if (service) {
        try {
            service->setTitle(conversationID, title);
        } catch (const std::exception& error) {
            setNotice("題名を変えられませんでした: " + errorDescription(error));
            return false;
        }
    }
    refresh();
    return service != nullptr;
}

// Follows the same course as setTitle. The new kind may no longer match selectedKinds_, in which
// case the refresh drops the conversation from the list.
bool ConversationBrowser::setKind(std::int64_t conversationID, ConversationKind kind) {
    auto service = service_.lock();
    if (service) {
        try {
            service->setKind(conversationID, kind);
        } catch (const std::exception& error) {
            setNotice("種類を変えられませんでした: " + errorDescription(error));
            return false;
        }
    }
    refresh();
    return service != nullptr;
}

void ConversationBrowser::delete_(std::int64_t conversationID) {
    // Only this conversation's audio is unloaded; that of another one stays in the player.
    if (player_->conversationID() == conversationID)
        player_->unload();
    if (auto service = service_.lock()) {
        try {
            service->delete_(conversationID);
        } catch (const std::exception& error) {
            setNotice("削除できませんでした: " + errorDescription(error));
            return;
        }
    }
    // Not reached when the service throws, so after a refusal the conversation stays selected.
    if (selection_ == conversationID)
        setSelection(std::nullopt);
    // The conversation may have been the last of its source, so the sources are read again too,
    // which refresh() would not do.
    reload();
}

}  // namespace quillmere
