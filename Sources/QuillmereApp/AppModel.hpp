#pragma once

#include <QObject>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QuillmereApp/PipelineService.hpp"
#include "QuillmereApp/ReceiverService.hpp"
#include "QuillmereCore/Records/Recording.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereCore/Store/AppSettings.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Browser/ConversationService.hpp"
#include "QuillmereUI/Desktop/FileChooser.hpp"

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
    /// Opens the library for reading only, when `openStore` failed because the data root cannot
    /// be written. Default: a read-only `Store`.
    std::function<std::shared_ptr<Store>(const AppPaths&)> openReadOnlyStore;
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

    /// Recording on this computer: takes the store and the wake-up callback for finished chunks.
    /// Default: `LocalRecording` with this system's microphone and permission.
    std::function<std::shared_ptr<LocalRecording>(std::shared_ptr<Store>,
                                                  std::function<void()> onChunk)>
        makeRecording;
    /// Whether the application's own login item is enabled. Default: `LoginItem`.
    std::function<bool()> loginItemEnabled;
    // Receiving and login item.
    /// Makes the receiving service for the library's identity; `onReport` may be called from any
    /// thread. Default: `InboxReceiver`.
    std::function<std::shared_ptr<ReceiverService>(std::shared_ptr<Store>, Identity,
                                                   ReceiverService::ReportHandler onReport)>
        makeReceiver;
    /// The addresses shown for pairing. Default: `NetworkAddresses::current`.
    std::function<std::vector<std::string>(std::uint16_t port)> addresses;
    /// This computer's name, given to a new library identity. Default: `ComputerName::current`.
    std::function<std::string()> computerName;
    /// Opens a web address in the user's browser. Default: the desktop's handler.
    std::function<void(const std::string& url)> openURL;
    /// Registers (true) or unregisters the login item; throws when it cannot. Default:
    /// `LoginItem`.
    std::function<void(bool)> setLoginItemEnabled;
    /// Whether the reporter takes in the crash and hang records of earlier runs (tests say no).
    bool receiveDiagnostics = true;
    /// Whether the model starts its services: receiving, recording on this computer, the
    /// watched folder, the periodic Voice Memos import and the pipeline's first wake-up. The
    /// screenshot mode switches them off, so that taking a picture never binds a port, never
    /// touches the recording folder and never changes the library.
    bool services = true;
    /// The browser's own surroundings (its player, timers).
    BrowserEnvironment browser;

    // Imports.

    /// Imports one audio file into the library; throws what the importer throws. Default:
    /// `Importer::importFile` on the store, with the start time and name taken from the file.
    std::function<void(const std::shared_ptr<Store>&, const std::filesystem::path& file,
                       const std::string& source, SourceKind kind, const AppSettings& settings)>
        importFile;
    /// The voice-memo folder, absent when none is set. Default: `VoiceMemosFolder::configured()`.
    std::function<std::optional<std::filesystem::path>()> voiceMemosFolder;
    /// The open panels. Default: `FileChooser::qt()`.
    FileChooser chooser;
    /// Runs `work` on the main thread after `seconds` on a clock that keeps counting while the
    /// computer sleeps (the voice-memo loop's pause). Default: `afterOnBootClock`.
    std::function<void(double seconds, std::function<void()> work)> afterOnBootClock;
};

/// The main application's model: it opens the library, owns the pipeline, the watched folder, the
/// browser, the updater and the problem reporter, keeps the state every window shows and carries
/// out what the user asks. Lives on the main thread; each observed field has a change signal that
/// is emitted only when a new value differs from the current one (a change to one entry of a map
/// field, or to `settings` in place through `editSettings`, is announced every time).
///
/// Made once with `create`, which runs the whole start-up; a library that cannot be opened leaves
/// `startupError` set and starts nothing that needs it. A library whose data root cannot be
/// written (a read-only disk) is opened read-only instead: it can be browsed, searched and played,
/// no pipeline, watcher or recording starts, and every action that would write says why it
/// cannot (`writeRefusal`).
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
    /// Present exactly when the library and the pipeline are.
    const std::shared_ptr<LocalRecording>& recording() const { return recording_; }
    const std::optional<std::string>& startupError() const { return startupError_; }
    /// Why nothing can be written to the library ("このフォルダには書き込めません: " + root);
    /// absent when the library was opened for writing (or not at all).
    const std::optional<std::string>& writeRefusal() const { return writeRefusal_; }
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
    /// Recordings whose processing failed, in the whole library (not only among `jobs`).
    std::int64_t failedCount() const { return failedCount_; }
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
    /// Why the last download of a Whisper variant failed, for its download control; cleared
    /// when that variant's download starts again. Changes are told by `downloadingChanged`.
    std::optional<std::string> downloadFailure(const std::string& variant) const {
        auto found = downloadFailures_.find(variant);
        return found == downloadFailures_.end() ? std::nullopt
                                                : std::optional<std::string>(found->second);
    }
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
    /// Clears the error of every failed recording of the library and wakes the pipeline.
    void retryFailed();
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
    /// "やり直す": the conversation's failed recordings go back to the pipeline at the stage
    /// they failed at (as the import window's button does); nothing on a library it cannot
    /// write.
    std::vector<MenuItem> failureActions(const Conversation& conversation) override;
    std::string emptyListHint() const override;
    std::vector<MenuItem> emptyListActions() override;

    // Receiving and devices.

    /// `serverPort` as a TCP port: below 0 is 0, above 65535 is 65535.
    static std::uint16_t clampedPort(std::int64_t port);
    /// The hand-over folder of the data root; absent without a library.
    std::optional<Box> box() const;
    bool hasReceiver() const { return receiver_ != nullptr; }
    const std::optional<Card>& libraryCard() const { return libraryCard_; }
    const InboxReceiver::Report& boxReport() const { return boxReport_; }
    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<std::string>& serverAddresses() const { return serverAddresses_; }
    /// The overlay network's sign-in address while one is needed; only an https address is kept.
    const std::optional<std::string>& tailnetLogin() const { return tailnetLogin_; }
    const std::optional<std::string>& p2pNode() const { return p2pNode_; }

    /// Brings the receiver, its server and both carriers in line with the settings.
    void applyReceive();
    /// (Re)starts or stops the overlay carrier; `authKey` (empty for none) is handed to the
    /// carrier only and never kept.
    void applyTailnet(const std::string& authKey);
    void applyP2P();
    /// Reloads the card and the addresses and asks the receiver for a scan now.
    void refreshBox();
    /// Approves exactly this card (its key is the one the check code was shown for).
    void approve(const Card& card);
    void decline(const Card& card);
    void removeDevice(const Device& device);
    void setMirror(const Device& device, bool enabled);
    void setDeviceAccess(const Device& device, bool audio, bool edit);
    void renameDevice(const Device& device, const std::string& name);
    /// The library's display name; reading it makes the identity when there is none yet.
    std::string libraryName();
    void renameLibrary(const std::string& name);
    /// Opens `tailnetLogin` when it is an https address; false when nothing was opened.
    bool openTailnetLogin();
    /// Opens `url` in the user's browser (the environment's `openURL`) when it is an http or
    /// https address; anything else is refused (false), so that a link never starts a program.
    bool openLink(const std::string& url);

    // Diagnostics, menu-bar icon and login item.

    /// The state a problem report carries.
    std::map<std::string, std::string> problemState();
    /// Registers or unregisters the login item; `launchAtLogin` then follows the system.
    void setLaunchAtLogin(bool on);
    /// The symbol the menu-bar icon shows.
    std::string menuIcon() const;

    // Imports.

    /// Imports the audio files among `urls` and inside the folders among them (`expand`), one
    /// file after another off the main thread; imports started while another runs wait for it,
    /// so one file given twice becomes one recording. The notice line reports the count and the
    /// failures counted by reason, a full or unwritable disk first and once (a quiet import that
    /// imported nothing says nothing); then `done`, when given, receives the files that failed,
    /// in order, and the lists are reloaded and the pipeline woken. Without a store or a
    /// pipeline nothing is imported and `done` gets an empty list; a read-only library says
    /// `writeRefusal` unless the import is quiet.
    void importFiles(const std::vector<std::filesystem::path>& urls, SourceKind sourceKind,
                     const std::string& source, bool quiet = false,
                     std::function<void(std::vector<std::filesystem::path>)> done = {});
    /// The audio files among `urls`, in order, with folders replaced by the audio files below
    /// them (hidden entries skipped, names in order within each folder). A path that is not a
    /// folder stays when its extension is audio, whether or not it exists. Duplicates stay.
    static std::vector<std::filesystem::path>
    expand(const std::vector<std::filesystem::path>& urls);
    /// The voice-memo folder this model reads; absent when none is set.
    std::optional<std::filesystem::path> voiceMemosFolder() const;
    /// Imports the voice memos not yet in the library. From the automatic loop (`auto_`) a
    /// memo younger than a minute waits for a later pass, one that failed is not tried again
    /// and nothing is said when nothing is new; the user's request takes every memo not yet
    /// imported.
    void importVoiceMemos(bool auto_);
    /// The last attempt to list the voice-memo folder failed.
    bool voiceMemosUnreadable() const { return voiceMemosUnreadable_; }
    /// Whether the automatic voice-memo loop runs.
    bool voiceMemoLoopRunning() const { return voiceMemoLoop_ != nullptr; }
    /// The open panels this model shows.
    const FileChooser& chooser() const { return environment_.chooser; }
    /// The files that imports the user started refused, oldest first, each as one line with
    /// its name and reason; they stay listed until `dismissRefusedImports`.
    const std::vector<std::string>& refusedImports() const { return refusedImports_; }
    void dismissRefusedImports();
    /// At most this many refused files are kept, the newest.
    static constexpr std::size_t refusedImportsKept = 200;

    /// Seconds between two passes of the automatic voice-memo import.
    static constexpr double voiceMemoInterval = 300;
    /// A voice memo changed less than this long ago is still being written.
    static constexpr double voiceMemoSettleSeconds = 60;

signals:
    void settingsChanged();
    void jobsChanged();
    void refusedImportsChanged();
    void progressChanged();
    void unfinishedCountChanged();
    void failedCountChanged();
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
    // Receiving and devices.
    void libraryCardChanged();
    void boxReportChanged();
    void devicesChanged();
    void serverAddressesChanged();
    void tailnetLoginChanged();
    void p2pNodeChanged();
    /// The value of `menuIcon()` changed.
    void menuIconChanged();
    void voiceMemosUnreadableChanged();

public:
    /// What one failed file says on its own, and the reason it is counted under when several
    /// fail alike (the same words without the file's name).
    struct ImportFailure {
        std::string text;
        std::string reason;
        /// A full or unwritable disk: said before every other reason.
        bool disk = false;
    };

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
    /// Reads both counts of the library: the unfinished recordings and the failed ones.
    void loadUnfinishedCount(bool zeroOnFailure);
    void wakePipeline();

    /// The watched folder, receiving and the Voice Memos loop, unless services are off.
    void applyServices();
    void applyWatchFolder();
    void applyAutoVoiceMemos();
    /// The stored settings with the members the user changed since the defaults laid over them,
    /// after the first read failed; absent while the table still cannot be read.
    std::optional<AppSettings> settingsToWrite(std::string& error);
    void notice(const std::string& text);
    /// Why a "quillmere://open/<id>" link cannot open conversation `id` (not in the library, or
    /// in the trash), in the user's words; absent when it can, or when the library cannot tell.
    std::optional<std::string> linkRefusal(std::int64_t id);
    /// Why summaries cannot be made without a pipeline: the library is read-only or did not open.
    std::string minutesWithoutPipeline() const;
    /// The one gate of every action that writes to the library: with a read-only library it
    /// shows `writeRefusal` and returns true, and the action does nothing.
    bool refusesWrites();
    /// After `openStore` failed: the library read-only when the data root cannot be written and
    /// the library is there, else `startupError` in the user's words where they are known.
    void openReadOnly(const AppPaths& paths, const std::exception& error);
    void raiseDetailRevision();

    void setJobs(std::vector<Recording> value);
    void setUnfinishedCount(std::int64_t value);
    void setFailedCount(std::int64_t value);
    void setIsProcessing(bool value);
    void setVoiceBundles(std::vector<VoiceBundle> value);
    void setLoadingVoices(bool value);
    void setHiddenVoiceCount(std::int64_t value);
    void setSpeakersMissing(std::int64_t value);
    void setSpeakerModelInstalled(bool value);
    void setPreparingSpeakerModels(bool value);
    void setSampleToken(UUID value);
    void setEngineSpeeds(std::map<std::string, double> value);

    // Receiving and devices.
    /// Runs receiver work off the main thread, strictly in the order it was asked for.
    void onReceiver(std::function<void(ReceiverService&)> work);
    void makeReceiver();
    void handle(const InboxReceiver::Report& report);
    void applyTailnetState(const InboxReceiver::CarrierState& state);
    void applyP2PState(const InboxReceiver::CarrierState& state);
    RemoteRequests remoteRequests();
    std::optional<Identity> loadIdentity(bool create);
    /// Runs a receiver-side device action, then `refreshBox()`; a failure goes to `failure`.
    void deviceAction(std::function<void(ReceiverService&)> action, std::string failurePrefix);
    void watchMenuIcon();
    void setLibraryCard(std::optional<Card> value);
    void setBoxReport(InboxReceiver::Report value);
    void setDevices(std::vector<Device> value);
    void setServerState(std::string value);
    void setServerAddresses(std::vector<std::string> value);
    void setTailnetState(std::string value);
    void setTailnetLogin(std::optional<std::string> value);
    void setP2PState(std::string value);
    void setP2PNode(std::optional<std::string> value);
    void setPendingChunks(std::int64_t value);
    void setLaunchAtLoginFlag(bool value);

    Environment environment_;
    AppPaths paths_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<PipelineService> pipeline_;
    std::shared_ptr<FolderWatcher> watcher_;
    std::shared_ptr<LocalRecording> recording_;
    std::optional<std::string> startupError_;
    std::optional<std::string> writeRefusal_;
    std::unique_ptr<ConversationBrowser> browser_;
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<ProblemReporter> reporter_;

    AppSettings settings_;
    std::vector<Recording> jobs_;
    std::map<std::int64_t, JobProgress> progress_;
    std::int64_t unfinishedCount_ = 0;
    std::int64_t failedCount_ = 0;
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
    std::map<std::string, std::string> downloadFailures_;
    std::map<std::string, std::int64_t> missingCounts_;
    bool launchAtLogin_ = false;
    // Receiving and devices.
    std::shared_ptr<ReceiverService> receiver_;
    std::optional<Card> libraryCard_;
    InboxReceiver::Report boxReport_;
    std::vector<Device> devices_;
    std::string serverState_ = stoppedText;
    std::vector<std::string> serverAddresses_;
    std::string tailnetState_ = stoppedText;
    std::optional<std::string> tailnetLogin_;
    std::string p2pState_ = stoppedText;
    std::optional<std::string> p2pNode_;
    std::int64_t pendingChunks_ = 0;
    /// Receiver work waiting for its turn; see `onReceiver`.
    struct ReceiverLane;
    std::shared_ptr<ReceiverLane> receiverLane_;
    /// Which server start is the current one: states of a replaced server are dropped.
    std::uint64_t serverRun_ = 0;
    /// The same for each carrier: a state of a carrier stopped since is dropped.
    std::uint64_t tailnetRun_ = 0;
    std::uint64_t p2pRun_ = 0;
    std::string lastMenuIcon_;

    /// The stored settings could not be read at start-up: the next save reads them again first
    /// so that defaults never replace stored values.
    bool settingsUnread_ = false;
    /// Each running download's number; a progress report of another number is late and dropped.
    std::map<std::string, std::uint64_t> downloadJobs_;
    std::uint64_t nextDownloadJob_ = 0;
    /// The newest voice-group reload; older answers are dropped.
    std::uint64_t voiceGeneration_ = 0;

    std::jthread listener_;

    // Imports.
    struct ImportBatch {
        std::vector<std::filesystem::path> files;
        SourceKind sourceKind = SourceKind::file;
        std::string source;
        bool quiet = false;
        AppSettings settings;
        std::function<void(std::vector<std::filesystem::path>)> done;
    };
    void runNextImport();
    void finishImport(const ImportBatch& batch,
                      const std::vector<std::pair<std::filesystem::path, ImportFailure>>& failures);
    void voiceMemoPass(std::shared_ptr<bool> loop);
    void setVoiceMemosUnreadable(bool value);

    /// Imports wait here, oldest first, while one runs.
    std::deque<ImportBatch> importQueue_;
    bool importRunning_ = false;
    std::vector<std::string> refusedImports_;
    /// The running loop's token; cleared (and set to true) when the loop is cancelled.
    std::shared_ptr<bool> voiceMemoLoop_;
    bool voiceMemoBusy_ = false;
    std::set<std::string> voiceMemoFailed_;
    bool voiceMemoAccessWarned_ = false;
    bool voiceMemosUnreadable_ = false;
};

/// Shows the model's open panel for audio files and folders and imports what the user picks.
void chooseFiles(AppModel& model);
/// Shows the model's panel for one folder with `message`; nothing when it was cancelled.
std::optional<std::filesystem::path> chooseFolder(AppModel& model, const std::string& message);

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
