/*
 * Builds the recorder's model and ties capture, sending, settings, notices and discovery together.
 * `create` fills the gaps of the given environment with this system's own services, then `start`
 * opens the data root, reads the settings and, unless it only draws a snapshot, sets up the
 * capture. Finished chunks go straight into the outbox from the capture's callback, while changes
 * to the model are posted to the main executor. Those posts hold the model weakly, so work that
 * arrives after its release is dropped. A data root that cannot be opened leaves a model that
 * shows the error and does not record.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCapture/Sound/PulseConnection.hpp"
#include "QuillmereCapture/Sound/SystemAudioTap.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmereRecorder/Platform/AvahiBrowser.hpp"
#include "QuillmereRecorder/Platform/FreedesktopNotifications.hpp"
#include "QuillmereRecorder/Platform/TimerfdBootClock.hpp"
#include "QuillmereRecorder/Platform/XcbScreenReader.hpp"
#include "QuillmereRecorder/PresentationProbe.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereSupport/LoginItem.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

/// The capture engine of this system behind the model's interface.
class RecorderCapture : public CaptureEngine {
public:
    // Shares ownership of the recorder, so the recorder lives at least as long as this engine.
    explicit RecorderCapture(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
    void start() override { recorder_->start(); }
    void stop() override { recorder_->stop(); }
    void setSystemAudio(bool on) override { recorder_->setSystemAudio(on); }
    std::optional<double> systemSilentSeconds(Date now) const override {
        return recorder_->systemClock().silentSeconds(now);
    }
    bool hasTestInput() const override { return Recorder::testInput().has_value(); }

private:
    std::shared_ptr<Recorder> recorder_;
};

RecorderEnvironment::MicAuthorization systemMicAuthorization() {
    // Outside a sandbox nobody is asked: the microphone may be used as long as the sound server
    // offers a capture source; none at all is shown like a refusal.
    return microphoneProblem() ? RecorderEnvironment::MicAuthorization::denied
                               : RecorderEnvironment::MicAuthorization::authorized;
}

// Fills only the hooks that are empty, so a caller can replace any one of them and keep the rest.
// Order matters in two places: `micProblem` looks at whether `micAuthorization` was given, and
// `canOpenPrivacy` at whether `openPrivacy` was, so each must be settled before the other gets its
// default. `main` gets no default here and has to come from the caller.
void completeEnvironment(RecorderEnvironment& environment) {
    if (!environment.bootClock)
        environment.bootClock = std::make_shared<TimerfdBootClock>();
    if (!environment.clock)
        environment.clock = &Date::now;
    if (!environment.paths)
        environment.paths = &AppPaths::recorder;
    if (!environment.computerName)
        environment.computerName = [] { return ComputerName::current(); };
    if (!environment.makeSender) {
        // A snapshot draws the data root as it is and must leave every file of it alone.
        if (environment.snapshot)
            environment.makeSender = [](const AppPaths& paths, const std::string& name) {
                return std::make_shared<Sender>(paths, name, Sender::LookOnly{});
            };
        else
            environment.makeSender = [](const AppPaths& paths, const std::string& name) {
                return std::make_shared<Sender>(paths, name);
            };
    }
    if (!environment.sendCycle)
        environment.sendCycle = [](Sender& sender, const std::vector<std::string>& alternates) {
            return sender.tick(alternates);
        };
    if (!environment.senderExecutor) {
        // The closure owns the queue: copies of the hook post to the same one, and it lives until
        // the last copy is gone.
        auto queue = std::make_shared<SerialQueue>("Quillmere Recorder sender");
        environment.senderExecutor = [queue](std::function<void()> work) {
            queue->post(std::move(work));
        };
    }
    if (!environment.background)
        environment.background = [](std::function<void()> work) {
            // Nobody joins this thread, so the work must itself keep alive what it uses. An
            // exception that leaves the work would end the process.
            std::thread(std::move(work)).detach();
        };
    if (!environment.makeCapture) {
        // The executor is copied into the closure; a reference to `environment` could dangle by
        // the time a capture is made.
        auto main = environment.main;
        environment.makeCapture = [main](const fs::path& dir, Recorder::OnChunk onChunk,
                                         Recorder::OnEvent onEvent) {
            return std::make_shared<RecorderCapture>(
                Recorder::make(dir, std::move(onChunk), std::move(onEvent), main));
        };
    }
    // The reason is only probed beside this system's own answer: a given answer (a test's)
    // says nothing of this computer's sound server.
    if (!environment.micProblem)
        environment.micProblem =
            environment.micAuthorization
                ? std::function<MicProblem()>([] { return MicProblem::unknown; })
                : std::function<MicProblem()>(
                      [] { return microphoneProblem().value_or(MicProblem::unknown); });
    if (!environment.micAuthorization)
        environment.micAuthorization = systemMicAuthorization;
    // Answers before it returns, on the caller's own stack, since there is no dialog to wait for.
    if (!environment.requestMic)
        environment.requestMic = [](std::function<void(bool)> answer) {
            answer(systemMicAuthorization() == RecorderEnvironment::MicAuthorization::authorized);
        };
    // The recorder's own autostart entry, which starts this program at login.
    if (!environment.loginItemEnabled)
        environment.loginItemEnabled = [] {
            return LoginItem({}, {}, LoginItem::recorder).isEnabled();
        };
    if (!environment.setLoginItem)
        environment.setLoginItem = [](bool enabled) {
            LoginItem({}, {}, LoginItem::recorder).setEnabled(enabled);
        };
    if (!environment.locateCarrier)
        environment.locateCarrier = [](std::string_view name) {
            return CarrierProcess::locate(name);
        };
    if (!environment.hello)
        environment.hello = [](const std::string& url, double timeout) {
            return BoxClient::hello(url, timeout);
        };
    if (!environment.makeNotificationCenter)
        environment.makeNotificationCenter = []() -> std::unique_ptr<NotificationCenter> {
            return FreedesktopNotifications::make();
        };
    // A given `openPrivacy` is taken to handle every anchor; otherwise the desktop is asked for
    // each one. After the next step had filled `openPrivacy`, the two cases could no longer be
    // told apart.
    if (!environment.canOpenPrivacy)
        environment.canOpenPrivacy =
            environment.openPrivacy
                ? std::function<bool(const std::string&)>([](const std::string&) { return true; })
                : std::function<bool(const std::string&)>(
                      [](const std::string& anchor) { return canOpenPrivacy(anchor); });
    if (!environment.openPrivacy)
        environment.openPrivacy = [](const std::string& anchor) { openPrivacy(anchor); };
    if (!environment.presentationSnapshot)
        environment.presentationSnapshot = [] {
            XcbScreenReader reader;
            return PresentationProbe::snapshot(reader);
        };
    if (!environment.othersPlayingOutput)
        environment.othersPlayingOutput = &SystemAudioTap::othersPlayingOutput;
    if (!environment.makeBonjourBrowser)
        environment.makeBonjourBrowser = []() -> std::unique_ptr<BonjourBrowser> {
            return std::make_unique<AvahiBrowser>();
        };
    if (!environment.aiToolPath)
        environment.aiToolPath = [] {
            // An executable folder of /opt/app/bin gives /opt/app/Helpers/quillmere. When the
            // folder is unknown, "." has an empty parent, and the result is the relative path
            // Helpers/quillmere.
            const auto folder = executableFolder().value_or(fs::path("."));
            return folder.parent_path() / "Helpers" / "quillmere";
        };
}

}  // namespace

std::string_view toRaw(RecorderModel::State state) {
    switch (state) {
    case RecorderModel::State::recording:
        return "recording";
    case RecorderModel::State::paused:
        return "paused";
    case RecorderModel::State::stopped:
        return "stopped";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is not handled.
    return "stopped";
}

// Two steps are needed: `start` calls `shared_from_this` and `weak_from_this`, which work only
// once a `shared_ptr` owns the model, and that is not yet so inside the constructor.
std::shared_ptr<RecorderModel> RecorderModel::create(Environment environment) {
    std::shared_ptr<RecorderModel> model(new RecorderModel(std::move(environment)));
    model->start();
    return model;
}

RecorderModel::RecorderModel(Environment environment) : environment_(std::move(environment)) {
    completeEnvironment(environment_);
}

// Releasing the model releases its fields only: the capture is stopped by the application at
// quit, and carriers end through their life-lines.
RecorderModel::~RecorderModel() = default;

// The order carries the dependencies: the paths come before the reporter and the sender, the
// sender before the settings, and the settings before the capture, which needs the consent and the
// system audio choice.
void RecorderModel::start() {
    paths_ = environment_.paths();
    if (environment_.makeUpdater && !environment_.snapshot)
        // Each plan replaces the one before, so the latest timer is the one kept.
        updater_ = std::make_unique<AppUpdater>(
            environment_.main, [this](double seconds, std::function<void()> work) {
                updateCheckTimer_ = environment_.bootClock->after(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(seconds)),
                    environment_.main, std::move(work));
            });
    ProblemReporter::Options reporterOptions;
    reporterOptions.receiveDiagnostics = environment_.receiveDiagnostics;
    try {
        // A snapshot neither files nor takes in reports: the running recorder does.
        if (!environment_.snapshot)
            reporter_ = std::make_unique<ProblemReporter>(
                "Quillmere Recorder", paths_.root / "reports", environment_.main, reporterOptions);
    } catch (const std::exception&) {
        // A data root that cannot hold the reports folder is reported by the sender below.
    }
    // The notifier gets a centre made now and also the factory, so it has the means to make
    // another one later.
    notifier_ =
        std::make_unique<Notifier>(environment_.makeNotificationCenter(), environment_.main,
                                   environment_.openPrivacy, environment_.makeNotificationCenter);
    launchAtLogin_ = environment_.loginItemEnabled();
    deviceName_ = environment_.computerName();

    // On failure `sender_` stays null. That is the mark the rest goes by: settings read as none,
    // the browser gets no store, and no capture is made.
    try {
        sender_ = environment_.makeSender(paths_, deviceName_);
    } catch (const std::exception& error) {
        startupError_ = "データを開けません: " + errorText::of(error);
    }
    browser_ = std::make_unique<ConversationBrowser>(sender_ ? sender_->store : nullptr,
                                                     environment_.browser);
    if (sender_)
        readSettings();
    browser_->setService(std::static_pointer_cast<ConversationService>(shared_from_this()));
    // A snapshot has all it needs to draw at this point; the lock, the clearing, the capture and
    // the loops below belong to a running recorder.
    if (!sender_ || environment_.snapshot)
        return;

    // A second recorder process on this root (or a headless feed) records into the same
    // folder: only the one holding its lock may clear what an earlier run left there.
    recordingLock_.emplace(DataRootLock::recordingFile(paths_.root));
    // The lock sits in a field, so it is held beyond this function, and it is tried before the
    // folder is cleared.
    recordingLock_->tryLock();
    retryKeptChunks();
    clearRecordingFolder();

    // The callbacks hold the model weakly, because the model owns the engine that holds them and a
    // strong pointer would close a cycle. The outbox and the executor are held strongly, so a
    // chunk that finishes after the model is gone still gets queued.
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    std::shared_ptr<ChunkOutbox> outbox = sender_->outbox;
    std::shared_ptr<MainExecutor> main = environment_.main;
    // Queues the chunk on the calling thread, before the kick is posted, so the kick finds it in
    // the outbox. If queueing throws, the chunk is handed to `KeptChunks` and the error is shown;
    // the kick follows in both cases.
    auto onChunk = [weak, outbox, main](const FinishedChunk& chunk) {
        try {
            outbox->enqueue(chunk.url, chunk.startedAt, chunk.duration, chunk.peak, "");
        } catch (const std::exception& error) {
            KeptChunks::keep(chunk);
            main->post([weak, text = "塊を送り待ちに入れられません: " + errorText::of(error)] {
                if (auto self = weak.lock())
                    self->setRecordError(text);
            });
        }
        main->post([weak] {
            if (auto self = weak.lock())
                self->kick();
        });
    };
    // The event is copied into the posted work, since the reference is only good during the call.
    auto onEvent = [weak, main](const Recorder::Event& event) {
        main->post([weak, event] {
            if (auto self = weak.lock())
                self->handle(event);
        });
    };
    // The engine must be set first, because the next step reaches it through `recorder_`.
    setRecorderEngine(environment_.makeCapture(recordingFolder(), onChunk, onEvent));
    try {
        recorder_->setSystemAudio(includeSystemAudio_);
    } catch (const std::exception&) {
        // Not running yet: the wish is applied at the next start.
    }
    // Both start whether or not recording does, so they also run while paused or before consent is
    // given.
    startLoop();
    startWatchingFolder();
    // Recording starts by itself only after consent. A pause from an earlier run carries over,
    // while an unset or unreadable pause setting counts as not paused.
    if (consentGiven_ && setting(pausedKey) != "1")
        startRecording();
}

// The comparisons also settle the defaults: an unset key equals neither "1" nor "0", so consent,
// system audio and the tailnet start off, while p2p starts on.
void RecorderModel::readSettings() {
    consentGiven_ = setting(consentKey) == "1";
    includeSystemAudio_ = setting(systemAudioKey) == "1";
    watchSettings_ = WatchSettings::decode(setting(WatchSettings::key));
    watch_ = WatchAlerts(decodeShown(setting(notifyShownKey)));
    fileDevice_ = setting(fileDeviceKey).value_or("");
    notTakenSeen_.clear();
    if (const auto seen = setting(notTakenSeenKey)) {
        try {
            // Throws for broken JSON and also for valid JSON that is not a list of strings; both
            // end in the handler below.
            notTakenSeen_ = Json::parse(*seen).get<std::vector<std::string>>();
        } catch (const std::exception&) {
            // Unreadable: what is listed now is told once more, nothing worse.
            notTakenSeen_.clear();
        }
    }
    watchFolder_ = setting(watchFolderKey).value_or("");
    tailnetEnabled_ = setting(tailnetKey) == "1";
    p2pEnabled_ = setting(p2pKey) != "0";
    tailnetControl_ = setting(tailnetControlKey).value_or("");
}

std::string RecorderModel::deviceName() const { return deviceName_; }

// No sender, a missing key and a failed read all come out as none, so a caller cannot tell them
// apart and chooses its own default.
std::optional<std::string> RecorderModel::setting(std::string_view key) const {
    if (!sender_)
        return std::nullopt;
    try {
        return sender_->store->settingValue(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed write is not passed on to the caller, and without a sender nothing is stored at all.
void RecorderModel::putSetting(std::string_view key,
                               const std::optional<std::string>& value) const {
    if (!sender_)
        return;
    try {
        sender_->store->setSettingValue(key, value);
    } catch (const std::exception&) {
        // The choice still holds for this run.
    }
}

// Whether the model still exists is decided when the work runs, not when it is posted. `self` then
// keeps it alive until the work returns.
void RecorderModel::onMain(std::function<void(RecorderModel&)> work) {
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    environment_.main->post([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void RecorderModel::setPage(std::optional<RecorderPage> page) {
    assign(page_, page, &RecorderModel::pageChanged);
}

void RecorderModel::setNotice(std::optional<std::string> notice) {
    // Setting the text that is already shown ends here, so it neither signals again nor prolongs
    // the wait.
    if (notice_ == notice)
        return;
    notice_ = std::move(notice);
    emit noticeChanged();
    if (!notice_)
        return;
    // Each new text waits on its own; a wait that finds another text leaves it alone.
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    // The text is copied into the wait and compared when it ends: if "A" was replaced by "B" and
    // the work of "A" had already been posted, it finds "B" and does nothing. When it does match,
    // clearing calls this method again, which signals once and stops before planning another wait.
    noticeTimers_.push_back(environment_.bootClock->after(
        BootClock::noticeInterval, environment_.main, [weak, text = *notice_] {
            if (auto self = weak.lock()) {
                if (self->notice_ == text)
                    self->setNotice(std::nullopt);
            }
        }));
    // Only the newest wait can still clear anything.
    while (noticeTimers_.size() > 1)
        noticeTimers_.erase(noticeTimers_.begin());
}

void RecorderModel::setPendingAuthKey(std::string key) {
    assign(pendingAuthKey_, std::move(key), &RecorderModel::pendingAuthKeyChanged);
}

void RecorderModel::setRecorderEngine(std::shared_ptr<CaptureEngine> engine) {
    assign(recorder_, std::move(engine), &RecorderModel::recorderChanged);
}

// The fallback serves both before the first status and for a status without a library.
std::string RecorderModel::libraryName() const {
    if (status_ && status_->library)
        return status_->library->name;
    return "Quillmere";
}

// Trouble goes before activity: a recorder that is recording with a silent microphone shows the
// triangle. Paused and stopped share one icon.
std::string RecorderModel::menuIcon() const {
    if (startupError_ || recordError_ || micDenied_ || micSilent_)
        return "exclamationmark.triangle";
    if (state_ == State::recording)
        return "waveform.circle.fill";
    return "pause.circle";
}

// The discovery object is made on the first call and used again on later ones. Its handler is set
// before `start`, so that what is found early is not missed.
void RecorderModel::startDiscovery() {
    if (!discovery_)
        discovery_ = std::make_unique<LibraryDiscovery>(environment_.main,
                                                        environment_.makeBonjourBrowser());
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    discovery_->setOnChange([weak](const std::vector<LibraryDiscovery::Found>& found) {
        if (auto self = weak.lock())
            self->setDiscovered(found);
    });
    discovery_->start();
}

// `ask` selects which notifier call is made; both results go into the same field.
void RecorderModel::refreshNotificationPermission(bool ask) {
    setNotificationPermission(ask ? notifier_->settlePermission() : notifier_->refreshPermission());
}

void RecorderModel::testNotification() {
    // The permission is settled before the test and read again after it, so the field shows the
    // state that the test left behind.
    setNotificationPermission(notifier_->settlePermission());
    // A test that showed nothing must say so: the user pressed the button to find out.
    if (!notifier_->test())
        setNotice("通知を出せませんでした。デスクトップの設定の「通知」で Quillmere Recorder "
                  "の通知がオンか確かめてください");
    setNotificationPermission(notifier_->refreshPermission());
}

}  // namespace quillmere
