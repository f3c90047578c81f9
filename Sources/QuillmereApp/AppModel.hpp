#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereApp/PipelineService.hpp"
#include "QuillmereCore/AppPaths.hpp"
#include "QuillmereCore/AppSettings.hpp"
#include "QuillmereCore/Date.hpp"
#include "QuillmereCore/MainExecutor.hpp"
#include "QuillmereCore/Recording.hpp"
#include "QuillmereCore/SpeakerRecords.hpp"
#include "QuillmereCore/UUID.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Browser/ConversationService.hpp"

namespace quillmere {

class AppUpdater;
class FolderWatcher;
class LocalRecording;
class ProblemReporter;
class Store;

/// The pages of the settings window, in sidebar order.
enum class SettingsPage {
    general,
    recording,
    transcription,
    importing,
    speakers,
    retention,
    devices,
    ai
};

/// What the model works with; anything left empty gets the real one.
struct AppEnvironment {
    /// The main thread. Required.
    std::shared_ptr<MainExecutor> main;
    /// Runs long store work off the main thread. Default: a detached thread.
    std::function<void(std::function<void()> work)> background;
    /// Runs `work` on the main thread after `seconds`. Default: a single-shot Qt timer.
    std::function<void(double seconds, std::function<void()> work)> after;
    std::function<Date()> clock = &Date::now;
    /// The data root. Default: `AppPaths::default_()`.
    std::function<AppPaths()> paths;
    /// Opens the library; throws when it cannot. Default: a read-write `Store`.
    std::function<std::shared_ptr<Store>(const AppPaths&)> openStore;
    /// Default: the real pipeline on the store.
    std::function<std::shared_ptr<PipelineService>(std::shared_ptr<Store>)> makePipeline;
    /// Reads every stored setting (key and text); throws when the table cannot be read.
    /// Default: the library's settings table.
    std::function<std::map<std::string, std::string>(Store&)> readSettings;
    /// Writes every key; throws when it cannot. Default: `Store::saveSettings`.
    std::function<void(Store&, const AppSettings&)> writeSettings;

    /// The Whisper model files of the data root. Defaults: `ModelStore`.
    struct Models {
        std::function<void(const AppPaths&, const std::string& variant,
                           const std::function<void(double)>& progress)>
            download;
        std::function<void(const AppPaths&, const std::string& variant)> remove;
        std::function<bool(const AppPaths&, const std::string& variant)> isInstalled;
        std::function<std::optional<std::string>(const AppPaths&)> installedVariant;
        std::function<bool(const AppPaths&)> speakerModelsInstalled;
    } models;

    /// Recording on this computer. The local recording service plugs in here (its factory takes
    /// the store and the wake-up callback for finished chunks); while none is given the model
    /// runs without one.
    std::function<std::shared_ptr<LocalRecording>(std::shared_ptr<Store>,
                                                  std::function<void()> onChunk)>
        makeRecording;
    /// Whether the application's own login item is enabled. The login-item layer plugs in here;
    /// without it the model reports false.
    std::function<bool()> loginItemEnabled;
    /// Whether the reporter takes in the crash and hang records of earlier runs (tests say no).
    bool receiveDiagnostics = true;
    /// Whether the model starts its services: receiving, recording on this computer, the
    /// watched folder, the periodic Voice Memos import and the pipeline's first wake-up. The
    /// screenshot mode switches them off, so that taking a picture never binds a port, never
    /// touches the recording folder and never changes the library.
    bool services = true;
    /// The browser's own surroundings (its player, timers).
    BrowserEnvironment browser;
};

/// The main application's model: it opens the library, owns the pipeline, the watched folder, the
/// browser, the updater and the problem reporter, keeps the state every window shows and carries
/// out what the user asks. Lives on the main thread; each observed field has a change signal that
/// is emitted only when a new value differs from the current one (a change to one entry of a map
/// field, or to `settings` in place through `editSettings`, is announced every time).
///
/// Made once with `create`, which runs the whole start-up; a library that cannot be opened leaves
/// `startupError` set and starts nothing that needs it.
class AppModel : public QObject,
                 public ConversationService,
                 public std::enable_shared_from_this<AppModel> {
    Q_OBJECT

public:
    using Environment = AppEnvironment;

    /// The most recent recordings kept in `jobs`.
    static constexpr std::int64_t jobsLimit = 200;
    /// Voices read, and groups kept, when the unnamed voices are grouped.
    static constexpr std::int64_t voiceCandidates = 1500;
    static constexpr std::int64_t voiceGroups = 30;
    /// Text shown for a server or carrier that is not running.
    static constexpr const char* stoppedText = "止まっています";

    static std::shared_ptr<AppModel> create(Environment environment);
    ~AppModel() override;

    // Fixed at creation.
    const std::shared_ptr<Store>& store() const { return store_; }
    const std::shared_ptr<PipelineService>& pipeline() const { return pipeline_; }
    const std::shared_ptr<FolderWatcher>& watcher() const { return watcher_; }
    /// Absent until the local recording service is wired in (see `AppEnvironment`).
    const std::shared_ptr<LocalRecording>& recording() const { return recording_; }
    const std::optional<std::string>& startupError() const { return startupError_; }
    ConversationBrowser& browser() { return *browser_; }
    AppUpdater& updater() { return *updater_; }
    ProblemReporter& reporter() { return *reporter_; }
    /// The data root: the store's, or the default one when the library did not open.
    const AppPaths& paths() const { return paths_; }

    // Observed fields.
    const AppSettings& settings() const { return settings_; }
    const std::vector<Recording>& jobs() const { return jobs_; }
    const std::map<std::int64_t, JobProgress>& progress() const { return progress_; }
    std::int64_t unfinishedCount() const { return unfinishedCount_; }
    const std::optional<SettingsPage>& settingsPage() const { return settingsPage_; }
    bool isProcessing() const { return isProcessing_; }
    std::int64_t trashCount() const { return trashCount_; }
    const std::vector<Person>& people() const { return people_; }
    const std::vector<VoiceBundle>& voiceBundles() const { return voiceBundles_; }
    bool loadingVoices() const { return loadingVoices_; }
    std::int64_t hiddenVoiceCount() const { return hiddenVoiceCount_; }
    std::int64_t speakersMissing() const { return speakersMissing_; }
    bool speakerModelInstalled() const { return speakerModelInstalled_; }
    bool preparingSpeakerModels() const { return preparingSpeakerModels_; }
    const UUID& sampleToken() const { return sampleToken_; }
    const std::map<std::string, double>& engineSpeeds() const { return engineSpeeds_; }
    const std::map<std::string, double>& downloading() const { return downloading_; }
    const std::map<std::string, std::int64_t>& missingCounts() const { return missingCounts_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::string& serverState() const { return serverState_; }
    const std::string& tailnetState() const { return tailnetState_; }
    const std::string& p2pState() const { return p2pState_; }
    std::int64_t pendingChunks() const { return pendingChunks_; }

    /// Replaces the settings (nothing is stored before `saveSettings()`).
    void setSettings(AppSettings settings);
    /// Changes members of the settings in place; announced every time.
    void editSettings(const std::function<void(AppSettings&)>& edit);
    void setSettingsPage(std::optional<SettingsPage> page);
    void setTrashCount(std::int64_t count);
    void setPeople(std::vector<Person> people);

    // State and start-up.

    /// Reloads `jobs`, `trashCount` and the browser from the library; nothing without a store.
    void reloadAll();
    /// Stores every setting, then applies the watched folder, receiving and the Voice Memos
    /// loop. A failed write is shown in the notice line; the settings still apply for this run.
    void saveSettings();

    // Processing.

    /// Clears a failed recording's error and wakes the pipeline.
    void retry(const Recording& recording);
    /// Sends a conversation back to transcription (off the main thread), then reloads `jobs`.
    void retranscribe(std::int64_t conversationID);

    // Engines and models.

    void refreshEngines();
    std::optional<std::string> whisperInstalledVariant() const;
    /// Switches an engine on or off and orders the list fastest first; saves and wakes the
    /// pipeline.
    void setEngine(const std::string& id, bool on);
    void downloadWhisper(const std::string& variant);
    void deleteWhisper(const std::string& variant);
    void backfill(const std::string& engine);

    // The URL scheme and the trash.

    /// quillmere://search?q=… and quillmere://open/<id>?t=<seconds>; anything else is ignored.
    void handle(const std::string& url);
    void restore(std::int64_t conversationID);
    void purge(std::int64_t conversationID);

    // Speakers.

    void refreshSpeakers();
    /// Links the conversation speakers to the person, or unlinks them without one.
    void assignVoices(const std::vector<std::int64_t>& speakerIDs,
                      std::optional<std::int64_t> personID);
    /// Registers a new person and then links the speakers to them; a failure to register is
    /// shown in the notice line and links nothing. Returns the new person's id.
    std::optional<std::int64_t> registerPerson(const std::string& name, Date consentAt,
                                               const std::optional<std::string>& note,
                                               const std::vector<std::int64_t>& speakerIDs);
    void renamePerson(const Person& person, const std::string& name);
    void setConsent(const Person& person, Date date);
    void setNote(const Person& person, const std::string& note);
    void deletePerson(const Person& person);
    void backfillSpeakers();
    void downloadSpeakerModels();
    /// Plays a few seconds of the conversation from the range's start, then pauses.
    void playSample(std::int64_t conversationID, double from, double to);

    // ConversationService.
    AudioStatus audioStatus(std::int64_t conversationID) override;
    void prepareAudio(std::int64_t conversationID,
                      std::function<void(ServiceResult<PreparedAudio>)> done) override;
    bool canEdit() const override;
    std::optional<std::string> minutesUnavailableReason() const override;
    std::string minutesNote() const override;
    void makeMinutes(std::int64_t conversationID, std::function<void(double)> progress,
                     std::function<void(ServiceResult<std::string>)> done) override;
    void setTitle(std::int64_t conversationID, const std::optional<std::string>& title) override;
    void setKind(std::int64_t conversationID, ConversationKind kind) override;
    void delete_(std::int64_t conversationID) override;
    std::vector<MenuItem> extraMenuItems(const Conversation& conversation) override;
    std::string emptyListHint() const override;
    std::vector<MenuItem> emptyListActions() override;

    /// Hooks of the imports (file choosing and Voice Memos), which plug in here; until then
    /// the empty list's buttons do nothing.
    std::function<void()> chooseFilesHook;
    std::function<void()> importVoiceMemosHook;

signals:
    void settingsChanged();
    void jobsChanged();
    void progressChanged();
    void unfinishedCountChanged();
    void settingsPageChanged();
    void isProcessingChanged();
    void trashCountChanged();
    void peopleChanged();
    void voiceBundlesChanged();
    void loadingVoicesChanged();
    void hiddenVoiceCountChanged();
    void speakersMissingChanged();
    void speakerModelInstalledChanged();
    void preparingSpeakerModelsChanged();
    void sampleTokenChanged();
    void engineSpeedsChanged();
    void downloadingChanged();
    void missingCountsChanged();
    void launchAtLoginChanged();
    void serverStateChanged();
    void tailnetStateChanged();
    void p2pStateChanged();
    void pendingChunksChanged();

private:
    explicit AppModel(Environment environment);
    void start();

    /// Runs `work` on the main thread while the model lives.
    void onMain(std::function<void(AppModel&)> work);
    /// Runs `work` off the main thread, then `then` with its result on the main thread while the
    /// model lives.
    template <class T>
    void inBackground(std::function<T()> work, std::function<void(AppModel&, T)> then);

    void listenPipeline();
    void apply(const PipelineEvent& event);
    void setProgress(std::int64_t recordingID, std::optional<JobProgress> progress);
    void loadJobs();
    void loadUnfinishedCount(bool zeroOnFailure);
    void wakePipeline();

    /// The watched folder, receiving and the Voice Memos loop, unless services are off.
    void applyServices();
    void applyWatchFolder();
    void applyReceive();
    void applyAutoVoiceMemos();
    /// The stored settings with the members the user changed since the defaults laid over them,
    /// after the first read failed; absent while the table still cannot be read.
    std::optional<AppSettings> settingsToWrite(std::string& error);
    void notice(const std::string& text);
    void raiseDetailRevision();

    void setJobs(std::vector<Recording> value);
    void setUnfinishedCount(std::int64_t value);
    void setIsProcessing(bool value);
    void setVoiceBundles(std::vector<VoiceBundle> value);
    void setLoadingVoices(bool value);
    void setHiddenVoiceCount(std::int64_t value);
    void setSpeakersMissing(std::int64_t value);
    void setSpeakerModelInstalled(bool value);
    void setPreparingSpeakerModels(bool value);
    void setSampleToken(UUID value);
    void setEngineSpeeds(std::map<std::string, double> value);

    Environment environment_;
    AppPaths paths_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<PipelineService> pipeline_;
    std::shared_ptr<FolderWatcher> watcher_;
    std::shared_ptr<LocalRecording> recording_;
    std::optional<std::string> startupError_;
    std::unique_ptr<ConversationBrowser> browser_;
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<ProblemReporter> reporter_;

    AppSettings settings_;
    std::vector<Recording> jobs_;
    std::map<std::int64_t, JobProgress> progress_;
    std::int64_t unfinishedCount_ = 0;
    std::optional<SettingsPage> settingsPage_ = SettingsPage::general;
    bool isProcessing_ = false;
    std::int64_t trashCount_ = 0;
    std::vector<Person> people_;
    std::vector<VoiceBundle> voiceBundles_;
    bool loadingVoices_ = false;
    std::int64_t hiddenVoiceCount_ = 0;
    std::int64_t speakersMissing_ = 0;
    bool speakerModelInstalled_ = false;
    bool preparingSpeakerModels_ = false;
    UUID sampleToken_ = UUID::random();
    std::map<std::string, double> engineSpeeds_;
    std::map<std::string, double> downloading_;
    std::map<std::string, std::int64_t> missingCounts_;
    bool launchAtLogin_ = false;
    // Receiving (the receiver, its server and carriers) plugs in here; until it does these keep
    // their initial values.
    std::string serverState_ = stoppedText;
    std::string tailnetState_ = stoppedText;
    std::string p2pState_ = stoppedText;
    std::int64_t pendingChunks_ = 0;

    /// The stored settings could not be read at start-up: the next save reads them again first
    /// so that defaults never replace stored values.
    bool settingsUnread_ = false;
    /// Each running download's number; a progress report of another number is late and dropped.
    std::map<std::string, std::uint64_t> downloadJobs_;
    std::uint64_t nextDownloadJob_ = 0;
    /// The newest voice-group reload; older answers are dropped.
    std::uint64_t voiceGeneration_ = 0;

    std::jthread listener_;
};

}  // namespace quillmere

namespace quillmere {

template <class T>
void AppModel::inBackground(std::function<T()> work, std::function<void(AppModel&, T)> then) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    environment_.background([weak, main, work = std::move(work), then = std::move(then)]() mutable {
        auto result = std::make_shared<T>(work());
        main->post([weak, result, then = std::move(then)] {
            if (auto self = weak.lock())
                then(*self, std::move(*result));
        });
    });
}

}  // namespace quillmere
