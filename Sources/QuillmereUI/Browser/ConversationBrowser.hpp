#pragma once

#include <QObject>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Search/SearchFilter.hpp"
#include "QuillmereCore/Search/SearchHit.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"
#include "QuillmereUI/Browser/ConversationService.hpp"
#include "QuillmereUI/Player/AudioPlayer.hpp"

namespace quillmere {

class Store;

/// What the conversation browser needs of its surroundings, replaceable in tests.
struct BrowserEnvironment {
    /// The current time, for the date filters.
    std::function<Date()> now = &Date::now;
    /// Runs `work` on the main thread after `delay` (the search debounce). Default: a
    /// single-shot timer of the browser.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> after;
    /// Runs `work` off the main thread (the full-text search). Default: a detached thread.
    std::function<void(std::function<void()> work)> background;
    /// Runs `work` off the main thread: the loading of the list and of the sources. Default: a
    /// worker of the browser's own, one load after another in the order asked.
    std::function<void(std::function<void()> work)> lists;
    /// Where the answers of `lists` are applied. Default: the Qt application's main thread, in
    /// the order posted.
    std::shared_ptr<MainExecutor> main;
    /// Replaces the desktop clipboard's content by this plain text. Default: the
    /// application's clipboard.
    std::function<void(const std::string& text)> copyText;
    /// The platform's file player for `player`.
    FilePlayerFactory openFile;
};

/// The state behind the browser window of both applications: the list of conversations or of
/// search results, the search text and filters, the selection, what the detail view and the
/// summary panel show, progress of running jobs and the one-line notice; and the actions the user
/// starts from the window (open, play, jump, copy, minutes, title, kind, delete).
///
/// Lives on the main thread. Each observed field has a change signal that is emitted only when a
/// new value differs from the current one; the side effects of a setter (a reload, a search) run
/// on every write all the same. The library is read off the main thread, so that neither a
/// finished recording nor a filter change holds the window up in a library of years: the list,
/// the sources and the full-text search are loaded there, and each answer is applied only when no
/// newer load of the same kind was asked for in the meantime.
class ConversationBrowser : public QObject {
    Q_OBJECT

public:
    using Environment = BrowserEnvironment;

    using Speakers = std::vector<ConversationSpeaker>;
    /// Makes the speaker bar for a conversation: its id, its speakers and whether its audio can
    /// be played.
    using SpeakerBar = std::function<QWidget*(std::int64_t conversationID, const Speakers& speakers,
                                              bool audioPlayable, QWidget* parent)>;

    /// The list holds at most this many conversations, a search this many results with at most
    /// `searchHits` hits each.
    static constexpr std::int64_t listLimit = 500;
    static constexpr std::int64_t searchLimit = 100;
    static constexpr std::int64_t searchHits = 10;
    /// Typing searches once, this long after the last keystroke.
    static constexpr std::chrono::milliseconds searchDelay{250};
    /// Runs `work` on the main thread after `delay`, on the clock of the search debounce.
    void after(std::chrono::milliseconds delay, std::function<void()> work) {
        environment_.after(delay, std::move(work));
    }

    /// Loads nothing: the caller registers its service, may set the speaker bar and then calls
    /// `reload()`. Without a store (the database could not be opened) every load does nothing.
    explicit ConversationBrowser(std::shared_ptr<Store> store, Environment environment = {},
                                 QObject* parent = nullptr);
    ~ConversationBrowser() override;

    const std::shared_ptr<Store>& store() const { return store_; }
    void setService(std::weak_ptr<ConversationService> service) { service_ = std::move(service); }
    std::shared_ptr<ConversationService> service() const { return service_.lock(); }
    AudioPlayer& player() { return *player_; }

    // Observed fields.
    const std::vector<Conversation>& conversations() const { return conversations_; }
    const std::vector<ConversationResult>& results() const { return results_; }
    bool isSearching() const { return isSearching_; }
    const std::string& query() const { return query_; }
    Period period() const { return period_; }
    Date customFrom() const { return customFrom_; }
    Date customTo() const { return customTo_; }
    const std::set<std::string>& selectedSources() const { return selectedSources_; }
    const std::set<ConversationKind>& selectedKinds() const { return selectedKinds_; }
    const std::vector<std::string>& sources() const { return sources_; }
    const std::optional<std::int64_t>& selection() const { return selection_; }
    struct PendingSeek {
        std::int64_t conversationID = 0;
        double time = 0;
        bool operator==(const PendingSeek&) const = default;
    };
    const std::optional<PendingSeek>& pendingSeek() const { return pendingSeek_; }
    int detailRevision() const { return detailRevision_; }
    const std::optional<JumpRequest>& jumpRequest() const { return jumpRequest_; }
    const std::optional<std::string>& detailEngine() const { return detailEngine_; }
    const std::unordered_map<RowKey, JobProgress>& rowProgress() const { return rowProgress_; }
    const std::set<std::int64_t>& minutesInProgress() const { return minutesInProgress_; }
    const std::map<std::int64_t, double>& minutesProgress() const { return minutesProgress_; }
    const std::optional<std::int64_t>& fetchingAudio() const { return fetchingAudio_; }
    const std::optional<std::string>& notice() const { return notice_; }
    /// A state that lasts (a library that cannot be written): shown whenever no `notice` is,
    /// and never cleared by time.
    const std::optional<std::string>& standingNotice() const { return standingNotice_; }
    const SpeakerBar& speakerBar() const { return speakerBar_; }

    /// A changed text schedules a search 250 ms later; an equal text starts nothing. A text
    /// without terms returns to the list at once.
    void setQuery(const std::string& query);
    /// Every set reloads the list (or searches again at once).
    void setPeriod(Period period);
    /// Every set reloads when the period is `custom`, and does nothing else otherwise.
    void setCustomFrom(Date day);
    void setCustomTo(Date day);
    /// Every set reloads the list (or searches again at once).
    void setSelectedSources(std::set<std::string> sources);
    void setSelectedKinds(std::set<ConversationKind> kinds);
    void setSelection(std::optional<std::int64_t> conversationID);
    void setPendingSeek(std::optional<PendingSeek> seek);
    /// Raised by one whenever the shown conversation's stored content changed.
    void setDetailRevision(int revision);
    void setJumpRequest(std::optional<JumpRequest> request);
    void setDetailEngine(std::optional<std::string> engine);
    void setRowProgress(std::unordered_map<RowKey, JobProgress> progress);
    /// Sets (or, with absent, removes) one row's entry; announced every time.
    void setRowProgress(const RowKey& key, std::optional<JobProgress> progress);
    void setNotice(std::optional<std::string> notice);
    void setStandingNotice(std::optional<std::string> notice);
    void setSpeakerBar(SpeakerBar bar) { speakerBar_ = std::move(bar); }

    /// The filter of the list and of the search, from the period and the selections.
    SearchFilter filter() const;
    /// True when the query holds at least one search term.
    bool isSearchMode() const;

    /// Loads the sources again, then `refresh()`. A source list that cannot be read shows none.
    void reload();
    /// Loads the list for the current filter (a list that cannot be read shows none), or, in
    /// search mode, searches again at once.
    void refresh();
    /// Loads sources and list again without touching the search results; what cannot be read
    /// stays as it was shown.
    void refreshKeepingSearch();

    // Actions. Results and failures are reported in `notice`, never in a dialog.

    /// Selects the conversation; with a time, plays from there once the detail view has loaded
    /// it (at once when it is already selected). A time that is not finite counts as absent.
    void open(std::int64_t conversationID, std::optional<double> time = std::nullopt);
    /// Plays the conversation's audio from the time, fetching remote audio first (one fetch at a
    /// time; a request made while one runs is dropped). A time that is not finite plays from the
    /// present position.
    void playAt(std::int64_t conversationID, double time);
    /// Scrolls the transcript to the time and plays from there when the audio can be played. A
    /// time that is not finite is ignored.
    void jump(std::int64_t conversationID, double time);
    /// The service's answer; "音声がありません" without a service.
    AudioStatus audioStatus(std::int64_t conversationID) const;
    /// Puts the conversation as Markdown (with its summary) on the clipboard.
    void copyForAI(std::int64_t conversationID,
                   const std::optional<std::string>& engine = std::nullopt);
    /// False without a service.
    bool canEdit() const;
    /// Runs the service's minutes job, one per conversation at a time; `done` (optional) is
    /// called on the main thread when the job is over, or at once when none was started.
    void makeMinutes(std::int64_t conversationID, std::function<void()> done = {});
    /// Returns true when the service stored the title; on a refusal the notice says so and the
    /// list is not reloaded, so that views keep showing the stored value.
    bool setTitle(std::int64_t conversationID, const std::optional<std::string>& title);
    bool setKind(std::int64_t conversationID, ConversationKind kind);
    /// Unloads the conversation's audio from the player first, then asks the service to delete.
    void delete_(std::int64_t conversationID);

signals:
    void conversationsChanged();
    void resultsChanged();
    void isSearchingChanged();
    void queryChanged();
    void periodChanged();
    void customFromChanged();
    void customToChanged();
    void selectedSourcesChanged();
    void selectedKindsChanged();
    void sourcesChanged();
    void selectionChanged();
    void pendingSeekChanged();
    void detailRevisionChanged();
    void jumpRequestChanged();
    void detailEngineChanged();
    void rowProgressChanged();
    void minutesInProgressChanged();
    void minutesProgressChanged();
    void fetchingAudioChanged();
    void noticeChanged();
    void standingNoticeChanged();

private:
    void scheduleSearch(std::chrono::milliseconds delay);
    void startSearch(std::uint64_t generation, std::string query, SearchFilter filter);
    /// What a load does when the library cannot be read: show nothing, or keep what is shown.
    enum class OnFailure { empty, keep };
    /// Reads the sources and (or) the list off the main thread and applies them on it, each only
    /// if it is still the newest of its kind asked for.
    void load(std::optional<OnFailure> sources, std::optional<OnFailure> list);
    void loadList();
    void setConversations(std::vector<Conversation> value);
    void setResults(std::vector<ConversationResult> value);
    void setSearching(bool value);
    void setSources(std::vector<std::string> value);
    void setMinutesInProgress(std::set<std::int64_t> value);
    void setMinutesProgress(std::map<std::int64_t, double> value);
    void setFetchingAudio(std::optional<std::int64_t> value);
    void playLoaded(const std::filesystem::path& file, double offset, std::int64_t conversationID,
                    double time);

    std::shared_ptr<Store> store_;
    Environment environment_;
    std::weak_ptr<ConversationService> service_;
    std::unique_ptr<AudioPlayer> player_;

    std::vector<Conversation> conversations_;
    std::vector<ConversationResult> results_;
    bool isSearching_ = false;
    std::string query_;
    Period period_ = Period::all;
    Date customFrom_;
    Date customTo_;
    std::set<std::string> selectedSources_;
    std::set<ConversationKind> selectedKinds_;
    std::vector<std::string> sources_;
    std::optional<std::int64_t> selection_;
    std::optional<PendingSeek> pendingSeek_;
    int detailRevision_ = 0;
    std::optional<JumpRequest> jumpRequest_;
    std::optional<std::string> detailEngine_;
    std::unordered_map<RowKey, JobProgress> rowProgress_;
    std::set<std::int64_t> minutesInProgress_;
    std::map<std::int64_t, double> minutesProgress_;
    std::optional<std::int64_t> fetchingAudio_;
    std::optional<std::string> notice_;
    std::optional<std::string> standingNotice_;
    SpeakerBar speakerBar_;

    /// Stands for the running search task: every scheduled search takes a new number, and a
    /// waiting or answering search whose number is no longer current is cancelled.
    std::uint64_t searchGeneration_ = 0;
    /// The same for the loads of the list and of the sources: an answer whose number is no
    /// longer current is dropped, so that a late answer never replaces a newer one.
    std::uint64_t listGeneration_ = 0;
    std::uint64_t sourcesGeneration_ = 0;
    /// Each minutes job's number, so that a late progress report of a finished job is dropped.
    std::map<std::int64_t, std::uint64_t> minutesJobs_;
    std::uint64_t nextMinutesJob_ = 0;
};

}  // namespace quillmere
