#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereCapture/Chunks/FinishedChunk.hpp"
#include "QuillmereCapture/Chunks/Recorder.hpp"
#include "QuillmereCapture/Sound/MicCheck.hpp"
#include "QuillmereCore/Chunks/SettledFiles.hpp"
#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereRecorder/BonjourBrowser.hpp"
#include "QuillmereRecorder/BootClock.hpp"
#include "QuillmereRecorder/LibraryDiscovery.hpp"
#include "QuillmereRecorder/NotificationCenter.hpp"
#include "QuillmereRecorder/Notifier.hpp"
#include "QuillmereSender/DataRootLock.hpp"
#include "QuillmereSender/PresentationCheck.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereSender/WatchAlerts.hpp"
#include "QuillmereSender/WatchSettings.hpp"
#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Browser/ConversationService.hpp"

namespace quillmere {

class AppUpdater;
class ProblemReporter;
class SerialQueue;

/// The pages of the recorder's main window, in sidebar order.
enum class RecorderPage { recording, pairing, sendFiles, mirror, notifications };

/// The capture engine as the recorder's model drives it. The real one is `Recorder`; tests put
/// in a fake that hands over chunks and events when told.
class CaptureEngine {
public:
    virtual ~CaptureEngine() = default;
    /// Throws when the microphone (or the test input) cannot be started; does nothing while
    /// running.
    virtual void start() = 0;
    /// Finishes and hands over the open chunk; does nothing while stopped.
    virtual void stop() = 0;
    /// While running, starts or stops the computer's own sound at once and throws when starting
    /// fails; while stopped only records the wish.
    virtual void setSystemAudio(bool on) = 0;
    /// Seconds the computer's own sound has been silent, none while it is not captured.
    virtual std::optional<double> systemSilentSeconds(Date now) const = 0;
    /// Whether a test input file plays in place of the microphone (no permission is needed).
    virtual bool hasTestInput() const = 0;
};

/// Everything the recorder's model reaches outside itself; members left empty get this system's
/// own when the model is made.
struct RecorderEnvironment {
    /// The main thread. Required.
    std::shared_ptr<MainExecutor> main;
    /// Deadlines that keep running through suspend (send loop, notice, watched folder).
    /// Default: `TimerfdBootClock`.
    std::shared_ptr<BootClock> bootClock;
    /// Wall-clock time. Default: `Date::now`.
    std::function<Date()> clock;
    /// The data root. Default: `AppPaths::recorder()`.
    std::function<AppPaths()> paths;
    /// This computer's name, the recorder's name when its identity is made. Default:
    /// `ComputerName::current()`.
    std::function<std::string()> computerName;
    /// Opens the link to the library; throws when the recorder's library cannot be opened.
    /// Default: a `Sender` on the data root.
    std::function<std::shared_ptr<Sender>(const AppPaths& paths, const std::string& name)>
        makeSender;
    /// One send cycle; runs on the sender's executor, never on the main thread. Default:
    /// `Sender::tick`.
    std::function<Sender::Status(Sender& sender, const std::vector<std::string>& alternates)>
        sendCycle;
    /// Runs blocking sender work (send cycles, pairing, audio fetches) in order, one at a time.
    /// Default: a serial queue of the model.
    std::function<void(std::function<void()> work)> senderExecutor;
    /// Runs blocking work that may run beside the send cycles (file conversion). Default: a
    /// detached thread.
    std::function<void(std::function<void()> work)> background;
    /// Makes the capture engine writing chunk files into `dir`. Default: `Recorder::make`.
    std::function<std::shared_ptr<CaptureEngine>(
        const std::filesystem::path& dir, Recorder::OnChunk onChunk, Recorder::OnEvent onEvent)>
        makeCapture;

    /// Microphone permission: whether the answer is known, and the request that settles it.
    enum class MicAuthorization { notDetermined, authorized, denied, restricted };
    /// Default: authorized while the sound server offers a capture source, denied otherwise.
    std::function<MicAuthorization()> micAuthorization;
    /// Asks the user; `answer` may come on any thread. Default: answers from the status.
    std::function<void(std::function<void(bool granted)> answer)> requestMic;
    /// Why the microphone cannot be used after a refusal. Default: this system's probe when
    /// `micAuthorization` is this system's too; `unknown` beside a given one.
    std::function<MicProblem()> micProblem;

    /// The application as a login item. Defaults: none (reads off, a change fails).
    std::function<bool()> loginItemEnabled;
    /// Throws when the change cannot be made.
    std::function<void(bool enabled)> setLoginItem;

    /// The carrier program of that name. Default: `CarrierProcess::locate`.
    std::function<std::optional<std::filesystem::path>(std::string_view name)> locateCarrier;
    /// The library's card at an address (unsigned hello). Default: `BoxClient::hello`.
    std::function<Card(const std::string& url, double timeout)> hello;

    /// The desktop's notifications. Default: `FreedesktopNotifications` on the session bus
    /// (none when no service answers).
    std::function<std::unique_ptr<NotificationCenter>()> makeNotificationCenter;
    /// Opens the privacy settings named by an anchor. Default: this system's settings links.
    std::function<void(const std::string& anchor)> openPrivacy;
    /// Whether `openPrivacy` has something to open for the anchor. Default: this system's links
    /// when `openPrivacy` is theirs too; a given opener is taken to open every anchor.
    std::function<bool(const std::string& anchor)> canOpenPrivacy;
    /// The screen as the presentation check reads it. Default: the X reader.
    std::function<PresentationCheck::Snapshot()> presentationSnapshot;
    /// Whether another process plays sound (an uncorked sink input of another process).
    /// Default: the sound server's sink inputs.
    std::function<bool()> othersPlayingOutput;
    /// The Bonjour browser of the discovery. Default: `AvahiBrowser`.
    std::function<std::unique_ptr<BonjourBrowser>()> makeBonjourBrowser;

    /// The outside AI tool inside the installed program. Default: "Helpers/quillmere" in the
    /// parent of the running executable's folder.
    std::function<std::filesystem::path()> aiToolPath;

    /// Whether the reporter takes in the crash and hang records of earlier runs (tests say no).
    bool receiveDiagnostics = true;
    /// Whether the model makes an updater (tests say no: it reads the information file).
    bool makeUpdater = true;
    /// A snapshot run draws the windows over the library as it is: no capture, no send loop, no
    /// discovery or carriers, no watched folder, and the working folder is left alone.
    bool snapshot = false;
    /// The browser's own surroundings (its player, timers).
    BrowserEnvironment browser;
};

/// The one model of the recorder application: it owns the link to the paired library, the
/// capture engine, the send loop, the dial carriers, the discovery of libraries, the watched
/// folder, the watch alerts with their notifier, and serves the conversation browser over the
/// conversations the library mirrors here.
///
/// Lives on the main thread. Each observed field has a change signal that is emitted only when a
/// new value differs from the current one. Work that finishes elsewhere (capture callbacks,
/// carrier events, send cycles) reaches the fields through the main executor and holds the model
/// weakly. Made once with `create`, which runs the whole start-up; a library that cannot be
/// opened leaves `startupError` set and starts nothing that needs it.
///
/// The members are built in topic files: state, start-up, the notice, discovery and the
/// notification permission (RecorderModel.cpp), recording control (RecorderModelRecording.cpp),
/// send loop (RecorderModelSending.cpp), carriers (RecorderModelCarriers.cpp), diagnostics and
/// AI-tool commands (RecorderModelDiagnostics.cpp); pairing, watched folder, the browser service
/// and the watch checks (RecorderModelPairing.cpp, RecorderModelWatchFolder.cpp,
/// RecorderModelBrowsing.cpp, RecorderModelWatch.cpp); file sending (RecorderModelFiles.cpp).
/// Until those exist, RecorderModelFeaturesPending.cpp and RecorderModelHeadlessPending.cpp hold
/// inert stand-ins; the file that builds a member takes its stand-in out.
class RecorderModel : public QObject,
                      public ConversationService,
                      public std::enable_shared_from_this<RecorderModel> {
    Q_OBJECT

public:
    using Environment = RecorderEnvironment;

    enum class State { recording, paused, stopped };

    /// One file being sent by hand, newest first in `fileJobs`.
    struct FileJob {
        enum class Kind { failed, preparing, queued };
        std::string id;  // a new lower-case UUID per job
        std::string name;
        Kind state = Kind::preparing;
        std::string error;  // failed: the error's description
        bool operator==(const FileJob&) const = default;
    };

    /// A library that answered hello and may be asked for pairing.
    struct Candidate {
        Card card;
        std::string url;
        // Pairing (rec-features): nothing is asked of a library whose check code the user has
        // not confirmed against the one the library shows.
        std::string checkCode;   // of the library's card and this recorder's card
        bool confirmed = false;  // set only by `confirmCandidate`
        /// This recorder's card reached the library (`offerCandidate`), so the library can show
        /// the check code beside the request while nothing is trusted yet.
        bool offered = false;
        bool operator==(const Candidate&) const = default;
    };

    // Settings keys of the recorder's library.
    static constexpr std::string_view consentKey = "recorder_consent";
    static constexpr std::string_view pausedKey = "recorder_paused";
    static constexpr std::string_view systemAudioKey = "recorder_system_audio";
    static constexpr std::string_view notifyShownKey = "recorder_notify_shown";
    static constexpr std::string_view fileDeviceKey = "recorder_file_device";
    static constexpr std::string_view watchFolderKey = "recorder_watch_folder";
    static constexpr std::string_view watchSentKey = "recorder_watch_sent";
    static constexpr std::string_view tailnetKey = "recorder_tailnet";
    static constexpr std::string_view tailnetControlKey = "recorder_tailnet_control";
    static constexpr std::string_view p2pKey = "recorder_p2p";
    /// The uploads whose word from the library (refused, already held) was told already.
    static constexpr std::string_view notTakenSeenKey = "recorder_not_taken_seen";
    /// At most this many of them are remembered, more than the library ever lists at once.
    static constexpr std::size_t notTakenRemembered = 200;

    /// The line that tells what became of a sent file the library did not take in:
    /// "Quillmere が受け取れませんでした（" reason "）: " name, or
    /// "Quillmere にはもう同じ録音があります: " name.
    static std::string notTakenText(const BoxHTTP::NotTaken& file);

    static constexpr const char* stoppedText = "止まっています";
    /// The library's port when a tailnet peer is dialled by hand.
    static constexpr int tailnetPort = 8124;
    /// At most this many bytes of fetched audio are kept.
    static constexpr std::uintmax_t audioCacheLimit = 524'288'000;

    static std::shared_ptr<RecorderModel> create(Environment environment);
    ~RecorderModel() override;

    // Fixed at creation.
    const AppPaths& paths() const { return paths_; }
    const std::shared_ptr<Sender>& sender() const { return sender_; }
    const std::optional<std::string>& startupError() const { return startupError_; }
    /// Whether this process owns the working folder: only then does it record or clear it.
    bool ownsRecordingFolder() const { return recordingLock_ && recordingLock_->held(); }
    /// The recording error while another process owns the working folder.
    static constexpr std::string_view otherRecorderText =
        "別のプロセスが録音しています（同じデータで録音できるのは一つだけです）";
    ConversationBrowser& browser() { return *browser_; }
    /// Absent when the environment asked for none.
    AppUpdater* updater() { return updater_.get(); }
    /// Absent when the data root cannot hold its reports folder.
    ProblemReporter* reporter() { return reporter_.get(); }
    Notifier& notifier() { return *notifier_; }
    LibraryDiscovery* discovery() { return discovery_.get(); }
    const Environment& environment() const { return environment_; }

    // Observed fields.
    CaptureEngine* recorder() const { return recorder_.get(); }
    State state() const { return state_; }
    const std::optional<Sender::Status>& status() const { return status_; }
    bool micSilent() const { return micSilent_; }
    bool micDenied() const { return micDenied_; }
    /// Why, while `micDenied`; changes are told by `micDeniedChanged`.
    MicProblem micProblem() const { return micProblem_; }
    const std::optional<std::string>& recordError() const { return recordError_; }
    bool includeSystemAudio() const { return includeSystemAudio_; }
    const std::optional<std::string>& systemAudioError() const { return systemAudioError_; }
    bool consentGiven() const { return consentGiven_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    std::optional<RecorderPage> page() const { return page_; }
    void setPage(std::optional<RecorderPage> page);
    const std::optional<std::string>& notice() const { return notice_; }
    /// A new text clears itself 10 seconds later when it is still shown.
    void setNotice(std::optional<std::string> notice);
    /// Whether the periodic send loop runs.
    bool loopRunning() const { return loopRunning_; }

    bool p2pEnabled() const { return p2pEnabled_; }
    const std::string& p2pState() const { return p2pState_; }
    const std::optional<std::string>& p2pURL() const { return p2pURL_; }
    const std::shared_ptr<CarrierProcess>& p2pProcess() const { return p2pProcess_; }
    const std::optional<std::string>& p2pNode() const { return p2pNode_; }
    bool tailnetEnabled() const { return tailnetEnabled_; }
    const std::string& tailnetControl() const { return tailnetControl_; }
    const std::string& tailnetState() const { return tailnetState_; }
    const std::optional<std::string>& tailnetLogin() const { return tailnetLogin_; }
    const std::optional<std::string>& tailnetURL() const { return tailnetURL_; }
    const std::shared_ptr<CarrierProcess>& tailnetProcess() const { return tailnetProcess_; }
    const std::optional<std::string>& tailnetTarget() const { return tailnetTarget_; }
    /// The overlay auth key the user typed: memory only, until a carrier reports ready or peers.
    const std::string& pendingAuthKey() const { return pendingAuthKey_; }
    void setPendingAuthKey(std::string key);
    const std::vector<CarrierProcess::TextMap>& tailnetPeers() const { return tailnetPeers_; }

    const WatchSettings& watchSettings() const { return watchSettings_; }
    const WatchAlerts& watch() const { return watch_; }
    const std::optional<PresentationCheck::Reason>& presenting() const { return presenting_; }
    bool holdingAlerts() const { return holdingAlerts_; }
    Notifier::Permission notificationPermission() const { return notificationPermission_; }
    const std::vector<FileJob>& fileJobs() const { return fileJobs_; }
    const std::string& fileDevice() const { return fileDevice_; }
    const std::string& watchFolder() const { return watchFolder_; }
    std::int64_t watchSentCount() const { return watchSentCount_; }
    const std::optional<Date>& watchLastSent() const { return watchLastSent_; }
    const std::optional<std::string>& watchError() const { return watchError_; }
    const std::vector<LibraryDiscovery::Found>& discovered() const { return discovered_; }
    const std::optional<Candidate>& candidate() const { return candidate_; }
    /// Receipt time of the mirror state last seen by a send cycle.
    const std::optional<Date>& mirrorReceivedAt() const { return mirrorReceivedAt_; }

    // Derived.
    /// The paired library's name, else "Quillmere".
    std::string libraryName() const;
    /// The menu-bar icon's symbol name.
    std::string menuIcon() const;

    // Recording control.
    void startRecording();
    void pause();
    void giveConsent();
    void setSystemAudio(bool on);
    void setLaunchAtLogin(bool on);

    // Send loop.
    /// Starts the discovery and the periodic send loop; once, by the start-up.
    void startLoop();
    /// One send cycle and what follows it; `done` (optional) runs on the main thread after it.
    /// Cycles run one at a time: a cycle asked for while one runs becomes one more cycle after
    /// it, however often it is asked.
    void tick(std::function<void()> done = {});
    /// Asks for a send cycle at once.
    void kick();
    /// Sets `status` from the sender's snapshot, without network work.
    void refresh();
    /// The addresses offered to the next cycle after the saved one, in order.
    std::vector<std::string> alternates() const;

    // Carriers.
    void startP2PDial(const std::string& node,
                      std::function<void(const std::string& url)> then = {});
    void stopP2P();
    void ensureP2P();
    void startTailnetDial(const std::string& target,
                          std::function<void(const std::string& url)> then = {});
    void stopTailnet();
    void ensureTailnet();
    void setTailnet(bool enabled, const std::string& control);
    void findTailnetPeers();
    void connectViaTailnet(const std::string& host);

    // Diagnostics and AI-tool commands.
    std::map<std::string, std::string> problemState() const;
    struct MCPCommand {
        std::string app;
        std::string command;
        bool operator==(const MCPCommand&) const = default;
    };
    std::vector<MCPCommand> mcpCommands() const;

    // Discovery.
    void startDiscovery();

    // Pairing (RecorderModelPairing.cpp).
    void connect(const std::string& url);
    void request(const Card& card, const std::string& url);
    void forgetTarget();
    void rename(const std::string& name);
    // Pairing confirmation (rec-features).
    /// The user confirmed that the library shows `shownCheckCode`, the code the page showed for
    /// the current candidate. False, and nothing confirmed, when there is no candidate or its
    /// code is another one (a later answer replaced the candidate meanwhile).
    bool confirmCandidate(const std::string& shownCheckCode);
    /// Hands this recorder's card to the candidate library as a pairing request without saving
    /// it as the destination: the library then lists the request with its check code, which the
    /// user compares before confirming. On success `candidate.offered` becomes true; on failure
    /// `notice` becomes "申し込めませんでした: " + the error. Nothing happens without a sender or
    /// a candidate.
    void offerCandidate();

    // File sending (RecorderModelFiles.cpp).
    void sendFiles(const std::vector<std::filesystem::path>& locations);
    void setFileDevice(const std::string& name);

    // Watched folder (RecorderModelWatchFolder.cpp).
    void setWatchFolder(const std::string& path);
    void startWatchingFolder();
    /// One scan; `done` (optional) runs on the main thread after it.
    void scanWatchFolder(std::function<void()> done = {});

    // Watch checks (RecorderModelWatch.cpp).
    void checkWatch(Date now);
    void setWatchSettings(const WatchSettings& settings);
    static std::string encodeShown(const std::map<WatchAlerts::Kind, Date>& shown);
    static std::map<WatchAlerts::Kind, Date> decodeShown(const std::optional<std::string>& text);

    // Notifications.
    void refreshNotificationPermission(bool ask);
    void testNotification();

    // The browser's service over the mirror (RecorderModelBrowsing.cpp).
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

    /// The working folder of the capture engine and the carriers' state folders.
    std::filesystem::path recordingFolder() const { return paths_.root / "recording"; }
    std::filesystem::path p2pFolder() const { return paths_.root / "carriers" / "p2p"; }
    std::filesystem::path tailnetFolder() const { return paths_.root / "carriers" / "tailnet"; }
    std::filesystem::path audioCacheFolder() const { return paths_.root / "audio-cache"; }

signals:
    void recorderChanged();
    void stateChanged();
    void statusChanged();
    void micSilentChanged();
    void micDeniedChanged();
    void recordErrorChanged();
    void includeSystemAudioChanged();
    void systemAudioErrorChanged();
    void consentGivenChanged();
    void launchAtLoginChanged();
    void pageChanged();
    void noticeChanged();
    void loopChanged();
    void p2pEnabledChanged();
    void p2pStateChanged();
    void p2pURLChanged();
    void p2pProcessChanged();
    void p2pNodeChanged();
    void tailnetEnabledChanged();
    void tailnetControlChanged();
    void tailnetStateChanged();
    void tailnetLoginChanged();
    void tailnetURLChanged();
    void tailnetProcessChanged();
    void tailnetTargetChanged();
    void pendingAuthKeyChanged();
    void tailnetPeersChanged();
    void watchSettingsChanged();
    void presentingChanged();
    void holdingAlertsChanged();
    void notificationPermissionChanged();
    void fileJobsChanged();
    void fileDeviceChanged();
    void watchFolderChanged();
    void watchSentCountChanged();
    void watchLastSentChanged();
    void watchErrorChanged();
    void discoveredChanged();
    void candidateChanged();

protected:
    explicit RecorderModel(Environment environment);

    /// Runs `work` on the main thread if the model still exists then.
    void onMain(std::function<void(RecorderModel&)> work);
    /// Runs `work` on the sender's executor, then `then` on the main thread with its result, if
    /// the model still exists.
    template <class T>
    void onSender(std::function<T(Sender&)> work, std::function<void(RecorderModel&, T)> then);

    // Settings of the recorder's library: a failed read is an absent value, a failed write is
    // ignored, and without a sender nothing is read or written.
    std::optional<std::string> setting(std::string_view key) const;
    void putSetting(std::string_view key, const std::optional<std::string>& value) const;

    /// Sets an observed field and emits its signal only when the value changes.
    template <class T, class Signal> void assign(T& field, T value, Signal signal) {
        if (field == value)
            return;
        field = std::move(value);
        (this->*signal)();
    }

    // Start-up.
    void start();
    void readSettings();
    std::string deviceName() const;

    // Recording.
    void handle(const Recorder::Event& event);
    void continueStart(std::uint64_t generation, bool granted);
    /// Chunks that could not enter the outbox stay kept in the working folder (see
    /// `KeptChunks`); they are queued again before every cycle and at start-up.
    static void enqueueKept(ChunkOutbox& outbox, const FinishedChunk& chunk);
    void retryKeptChunks();
    /// Whether some chunk is kept; retried on the sender's executor.
    static bool retryKeptChunks(const std::filesystem::path& folder, ChunkOutbox& outbox);
    /// Empties the working folder of an earlier run, except the chunks still kept and the
    /// finished ones it queues (a whole leftover chunk is queued with its facts); only while
    /// this process holds the folder's lock, so nothing another live process writes goes.
    void clearRecordingFolder();
    /// Takes the working folder's lock when this process lacks it (the other process may have
    /// ended), clearing the folder as the start-up does; whether this process owns it now.
    bool takeRecordingFolder();

    // Sending.
    void runCycle();
    void cycleEnded(Sender::Status status);
    /// Tells, in the notice, each file the library did not take in that was not told before,
    /// and remembers it.
    void noticeNotTaken(const std::vector<BoxHTTP::NotTaken>& files);
    void scheduleLoop();

    // Carriers.
    enum class Slot { p2p, tailnet };
    enum class Role { dial, peers };
    /// The carrier's events reach `carrierEvent` on the main thread, tagged with the generation
    /// of its start, so an event of a carrier since replaced changes nothing.
    CarrierProcess::Handler carrierHandler(Slot slot, Role role, std::uint64_t generation,
                                           std::function<void(const std::string& url)> then);
    void carrierEvent(Slot slot, Role role, std::uint64_t generation,
                      const CarrierProcess::Event& event,
                      const std::function<void(const std::string& url)>& then);
    std::string overlayHostName() const;

    // Browser service helpers (RecorderModelBrowsing.cpp).
    std::optional<PreparedAudio> cachedAudio(std::int64_t conversationID) const;
    void trimAudioCache(const std::filesystem::path& keeping) const;
    void request(BoxHTTP::Command::Kind kind, std::int64_t conversationID,
                 const std::optional<std::string>& text);

    // Setters of observed fields.
    void setRecorderEngine(std::shared_ptr<CaptureEngine> engine);
    void setState(State value) { assign(state_, value, &RecorderModel::stateChanged); }
    void setStatus(std::optional<Sender::Status> value) {
        assign(status_, std::move(value), &RecorderModel::statusChanged);
    }
    void setMicSilent(bool value) { assign(micSilent_, value, &RecorderModel::micSilentChanged); }
    void setMicDenied(bool value, MicProblem problem = MicProblem::unknown) {
        if (!value)
            problem = MicProblem::unknown;
        if (micProblem_ != problem) {
            micProblem_ = problem;
            if (micDenied_ == value)
                emit micDeniedChanged();
        }
        assign(micDenied_, value, &RecorderModel::micDeniedChanged);
    }
    void setRecordError(std::optional<std::string> value) {
        assign(recordError_, std::move(value), &RecorderModel::recordErrorChanged);
    }
    void setIncludeSystemAudio(bool value) {
        assign(includeSystemAudio_, value, &RecorderModel::includeSystemAudioChanged);
    }
    void setSystemAudioError(std::optional<std::string> value) {
        assign(systemAudioError_, std::move(value), &RecorderModel::systemAudioErrorChanged);
    }
    void setConsentGiven(bool value) {
        assign(consentGiven_, value, &RecorderModel::consentGivenChanged);
    }
    void setLaunchAtLoginValue(bool value) {
        assign(launchAtLogin_, value, &RecorderModel::launchAtLoginChanged);
    }
    void setP2PState(std::string value) {
        assign(p2pState_, std::move(value), &RecorderModel::p2pStateChanged);
    }
    void setP2PURL(std::optional<std::string> value) {
        assign(p2pURL_, std::move(value), &RecorderModel::p2pURLChanged);
    }
    void setP2PProcess(std::shared_ptr<CarrierProcess> value) {
        assign(p2pProcess_, std::move(value), &RecorderModel::p2pProcessChanged);
    }
    void setP2PNode(std::optional<std::string> value) {
        assign(p2pNode_, std::move(value), &RecorderModel::p2pNodeChanged);
    }
    void setTailnetState(std::string value) {
        assign(tailnetState_, std::move(value), &RecorderModel::tailnetStateChanged);
    }
    void setTailnetLogin(std::optional<std::string> value) {
        assign(tailnetLogin_, std::move(value), &RecorderModel::tailnetLoginChanged);
    }
    void setTailnetURL(std::optional<std::string> value) {
        assign(tailnetURL_, std::move(value), &RecorderModel::tailnetURLChanged);
    }
    void setTailnetProcess(std::shared_ptr<CarrierProcess> value) {
        assign(tailnetProcess_, std::move(value), &RecorderModel::tailnetProcessChanged);
    }
    void setTailnetTarget(std::optional<std::string> value) {
        assign(tailnetTarget_, std::move(value), &RecorderModel::tailnetTargetChanged);
    }
    void setTailnetPeers(std::vector<CarrierProcess::TextMap> value) {
        assign(tailnetPeers_, std::move(value), &RecorderModel::tailnetPeersChanged);
    }
    void setPresenting(std::optional<PresentationCheck::Reason> value) {
        assign(presenting_, std::move(value), &RecorderModel::presentingChanged);
    }
    void setHoldingAlerts(bool value) {
        assign(holdingAlerts_, value, &RecorderModel::holdingAlertsChanged);
    }
    void setNotificationPermission(Notifier::Permission value) {
        assign(notificationPermission_, value, &RecorderModel::notificationPermissionChanged);
    }
    void setFileJobs(std::vector<FileJob> value) {
        assign(fileJobs_, std::move(value), &RecorderModel::fileJobsChanged);
    }
    void setFileDeviceValue(std::string value) {
        assign(fileDevice_, std::move(value), &RecorderModel::fileDeviceChanged);
    }
    void setWatchFolderValue(std::string value) {
        assign(watchFolder_, std::move(value), &RecorderModel::watchFolderChanged);
    }
    void setWatchSentCount(std::int64_t value) {
        assign(watchSentCount_, value, &RecorderModel::watchSentCountChanged);
    }
    void setWatchLastSent(std::optional<Date> value) {
        assign(watchLastSent_, std::move(value), &RecorderModel::watchLastSentChanged);
    }
    void setWatchError(std::optional<std::string> value) {
        assign(watchError_, std::move(value), &RecorderModel::watchErrorChanged);
    }
    void setDiscovered(std::vector<LibraryDiscovery::Found> value) {
        assign(discovered_, std::move(value), &RecorderModel::discoveredChanged);
    }
    void setCandidate(std::optional<Candidate> value) {
        assign(candidate_, std::move(value), &RecorderModel::candidateChanged);
    }

    Environment environment_;

    // Fixed after start-up.
    AppPaths paths_;
    std::shared_ptr<Sender> sender_;
    std::optional<std::string> startupError_;
    /// Held for the model's life when this process owns the working folder; another recorder
    /// process on the root (or a headless feed) keeps it otherwise.
    std::optional<DataRootLock> recordingLock_;
    std::unique_ptr<ConversationBrowser> browser_;
    std::unique_ptr<AppUpdater> updater_;
    /// The planned automatic update check.
    std::unique_ptr<BootClock::Timer> updateCheckTimer_;
    std::unique_ptr<ProblemReporter> reporter_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<LibraryDiscovery> discovery_;
    std::shared_ptr<SerialQueue> senderQueue_;
    std::string deviceName_;

    // Plain state.
    std::optional<Date> mirrorReceivedAt_;
    WatchAlerts watch_;
    std::vector<std::unique_ptr<BootClock::Timer>> noticeTimers_;
    std::unique_ptr<BootClock::Timer> loopTimer_;
    bool cycleRunning_ = false;
    bool cycleWanted_ = false;
    std::vector<std::function<void()>> cycleDone_;    // after the next cycle to start
    std::vector<std::function<void()>> runningDone_;  // after the running cycle
    std::uint64_t startGeneration_ = 0;
    std::uint64_t p2pGeneration_ = 0;
    std::uint64_t tailnetGeneration_ = 0;
    std::unique_ptr<BootClock::Timer> watchTask_;
    SettledFiles settled_;
    std::set<std::string> watchRejected_;
    std::int64_t fileJobsRunning_ = 0;
    std::set<std::int64_t> audioFetching_;
    // Watched folder and minutes waits (rec-features).
    /// Counts loop (re)starts, so that a scan of a replaced loop plans no further scan.
    std::uint64_t watchGeneration_ = 0;
    /// The running minutes waits, each with its next look at the library.
    struct MinutesWait;
    std::map<std::uint64_t, std::unique_ptr<BootClock::Timer>> minutesWaits_;
    std::uint64_t minutesWaitCount_ = 0;
    void pollMinutes(const std::shared_ptr<MinutesWait>& wait);

    // Observed state.
    std::shared_ptr<CaptureEngine> recorder_;
    State state_ = State::stopped;
    std::optional<Sender::Status> status_;
    bool micSilent_ = false;
    bool micDenied_ = false;
    MicProblem micProblem_ = MicProblem::unknown;
    /// Conversations whose audio the library said it does not hold, with its words and the
    /// mirror arrival they date from: ▶ is offered again once newer mirror data came in.
    struct MissingAudio {
        std::string reason;
        std::optional<Date> asOf;
    };
    std::map<std::int64_t, MissingAudio> missingAudio_;
    std::optional<std::string> recordError_;
    bool includeSystemAudio_ = false;
    std::optional<std::string> systemAudioError_;
    bool consentGiven_ = false;
    bool launchAtLogin_ = false;
    std::optional<RecorderPage> page_ = RecorderPage::recording;
    std::optional<std::string> notice_;
    bool loopRunning_ = false;
    bool p2pEnabled_ = true;
    std::string p2pState_ = stoppedText;
    std::optional<std::string> p2pURL_;
    std::shared_ptr<CarrierProcess> p2pProcess_;
    std::optional<std::string> p2pNode_;
    bool tailnetEnabled_ = false;
    std::string tailnetControl_;
    std::string tailnetState_ = stoppedText;
    std::optional<std::string> tailnetLogin_;
    std::optional<std::string> tailnetURL_;
    std::shared_ptr<CarrierProcess> tailnetProcess_;
    std::optional<std::string> tailnetTarget_;
    std::string pendingAuthKey_;
    std::vector<CarrierProcess::TextMap> tailnetPeers_;
    WatchSettings watchSettings_;
    std::optional<PresentationCheck::Reason> presenting_;
    bool holdingAlerts_ = false;
    Notifier::Permission notificationPermission_ = Notifier::Permission::unknown;
    std::vector<FileJob> fileJobs_;
    std::string fileDevice_;
    /// The envelopes of `notTakenSeenKey`, oldest first.
    std::vector<std::string> notTakenSeen_;
    std::string watchFolder_;
    std::int64_t watchSentCount_ = 0;
    std::optional<Date> watchLastSent_;
    std::optional<std::string> watchError_;
    std::vector<LibraryDiscovery::Found> discovered_;
    std::optional<Candidate> candidate_;
};

std::string_view toRaw(RecorderModel::State state);  // "recording", "paused", "stopped"

template <class T>
void RecorderModel::onSender(std::function<T(Sender&)> work,
                             std::function<void(RecorderModel&, T)> then) {
    if (!sender_)
        return;
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    std::shared_ptr<Sender> sender = sender_;
    std::shared_ptr<MainExecutor> main = environment_.main;
    environment_.senderExecutor(
        [weak, sender, main, work = std::move(work), then = std::move(then)]() mutable {
            auto result = std::make_shared<T>(work(*sender));
            main->post([weak, result, then = std::move(then)] {
                if (auto self = weak.lock())
                    then(*self, std::move(*result));
            });
        });
}

}  // namespace quillmere
