/*
 * Runs microphone recording on this computer and moves finished chunks into the library. start
 * settles the microphone permission, then continueStart claims the working folder and starts the
 * recorder; both go through the main executor, and a newer start or a pause makes a pending one
 * drop out. A chunk the store refuses is kept in the folder and tried again after a later one
 * succeeds. Recorder events are posted to the main executor before they touch any state. A lock
 * lets one process at a time use the folder.
 */
#include "QuillmereApp/LocalRecording.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/ErrorText.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

/// The application's event loop as the main thread. Work queued before there is an
/// application object would never run, so it runs at once instead.
class QtMainExecutor : public MainExecutor {
public:
    // Queued even when called from the main thread, so post returns before the work runs and
    // callers can finish their own changes first.
    void post(std::function<void()> work) override {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
        else
            work();
    }
};

// Without a widget application no box can be shown, and the answer is then no: recording never
// starts on a question nobody saw.
bool defaultAskConsent(const LocalRecording::ConsentAlert& alert) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    auto* accept =
        box.addButton(QString::fromStdString(alert.acceptButton), QMessageBox::AcceptRole);
    box.addButton(QString::fromStdString(alert.cancelButton), QMessageBox::RejectRole);
    box.setDefaultButton(accept);
    box.raise();
    box.activateWindow();
    box.exec();
    // Closing the box by other means than the accept button counts as refusal.
    return box.clickedButton() == accept;
}

}  // namespace

std::string_view toRaw(LocalRecording::State state) {
    switch (state) {
    case LocalRecording::State::recording:
        return "recording";
    case LocalRecording::State::paused:
        return "paused";
    case LocalRecording::State::stopped:
        return "stopped";
    }
    // Reached only by a value outside the enumeration.
    return "stopped";
}

// The strings fill the alert by position: message, informative text, accept button, cancel button.
// Their order must match the struct.
LocalRecording::ConsentAlert LocalRecording::consentAlert() {
    return {
        "ほかの人の声も録音されます",
        "このコンピュータのマイクの音を録り続け、2分ずつこのコンピュータの中で文字にします"
        "（音声は外に送りません）。\n\n"
        "・録音していることを、周りの人や会議の相手に伝えてください\n"
        "・必要に応じて、相手の同意を取ってください。会社や学校の決まりも確かめてください\n"
        "・録音してよいかどうかの決まり（法律）は、国や地域によって違います。お住まいの国の決まり"
        "に従ってください\n\n"
        "トレイのアイコンから、いつでも一時停止できます。使うマイクと音量は、デスクトップのサウン"
        "ドの設定（PulseAudio・PipeWire）で選べます。",
        "わかりました。録音を始める",
        "やめる",
    };
}

// Environment members left empty are replaced by the system's own executor, permission check,
// consent box and computer name. The saved choices are loaded and leftovers swept before the
// recorder exists, and recording resumes at the end if it was on.
LocalRecording::LocalRecording(std::shared_ptr<Store> store, std::function<void()> onChunk,
                               Environment environment, QObject* parent)
    : QObject(parent), store_(std::move(store)), onChunk_(std::move(onChunk)),
      main_(environment.main ? std::move(environment.main) : std::make_shared<QtMainExecutor>()),
      permission_(environment.permission ? std::move(environment.permission)
                                         : std::make_shared<SystemMicPermission>()),
      askConsent_(environment.askConsent ? std::move(environment.askConsent)
                                         : std::function(defaultAskConsent)),
      source_(environment.computerName ? environment.computerName() : ComputerName::current()) {
    consentGiven_ = isSet(consentKey);
    includeSystemAudio_ = isSet(systemAudioKey);

    // A second process on this data root (another copy of the application) must neither clear
    // nor record into the folder the first one writes its open chunk to.
    recordingLock_.emplace(DataRootLock::recordingFile(store_->paths.root));
    if (recordingLock_->tryLock())
        sweepWorkingFolder();

    // The handlers hold this guarded pointer and their own copies of what they need. The pointer
    // turns null when the object is destroyed, and it is tested inside the posted work.
    QPointer<LocalRecording> self(this);
    std::function<void(const FinishedChunk&)> storeChunk = storer();
    std::function<void()> wake = onChunk_;
    std::shared_ptr<MainExecutor> main = main_;
    const fs::path folder = workingFolder();
    auto chunkHandler = [self, storeChunk, wake, main, folder](const FinishedChunk& chunk) {
        try {
            storeChunk(chunk);
            // The library takes chunks again: those it refused earlier go in after this one.
            KeptChunks::retry(folder, storeChunk);
        } catch (const std::exception& error) {
            // The audio is put aside before the error is reported, so a refused chunk is not lost.
            // The text is built here because the exception is gone by the time the posted work
            // runs.
            KeptChunks::keep(chunk);
            main->post([self, text = "録った塊を入れられません: " + errorText::of(error)] {
                if (self)
                    self->setRecordError(text);
            });
        }
        // Called for a kept chunk as well as a stored one.
        if (wake)
            wake();
    };
    auto eventHandler = [self, main](const Recorder::Event& event) {
        main->post([self, event] {
            if (self)
                self->handle(event);
        });
    };
    recorder_ = Recorder::make(workingFolder(), std::move(chunkHandler), std::move(eventHandler),
                               main_, std::move(environment.devices));
    try {
        recorder_->setSystemAudio(includeSystemAudio_);
    } catch (...) {
        // Not running yet: the flag is kept for the next start.
    }

    if (auto* app = QCoreApplication::instance())
        terminateObserver_ = connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            // Stores the open chunk before the process ends; "local_record_on" stays as it is,
            // so recording that was on resumes at the next launch.
            recorder_->stop();
        });

    // Both are required: a saved "on" without recorded consent does not start the microphone.
    if (consentGiven_ && isSet(onKey))
        start();
}

// Disconnected by hand because Qt would do it only in the base destructor, after the members the
// quit handler uses are gone.
LocalRecording::~LocalRecording() {
    QObject::disconnect(terminateObserver_);
    if (recorder_)
        recorder_->stop();
}

fs::path LocalRecording::workingFolder() const { return store_->paths.root / "recording"; }

// The returned function holds copies of the store and the source name, not this object, so the
// chunk handler can keep it. Errors pass through, leaving the caller to decide what happens to the
// chunk.
std::function<void(const FinishedChunk&)> LocalRecording::storer() const {
    return [store = store_, source = source_](const FinishedChunk& chunk) {
        store->insertLocalChunk(chunk.url, source, chunk.startedAt, chunk.duration, chunk.peak);
    };
}

// Takes chunks left from an earlier run into the library. Call it only while holding the recording
// lock.
void LocalRecording::sweepWorkingFolder() {
    const auto swept = KeptChunks::sweep(workingFolder(), storer());
    // What the sweep found damaged is said beside a refusal, not in its place.
    const auto found = KeptChunks::summaryText(swept);
    if (swept.lastError)
        setRecordError("録った塊を入れられません: " + *swept.lastError +
                       (found ? "。" + *found : std::string()));
    else if (found)
        setRecordError(found);
    if (swept.taken > 0 && onChunk_)
        onChunk_();
}

// Makes sure this process holds the folder. The lock is tried again at each start because the
// other process may have quit since; a lock won here is followed by the sweep that the constructor
// had to skip.
bool LocalRecording::takeWorkingFolder() {
    if (recordingLock_->held())
        return true;
    if (!recordingLock_->tryLock())
        return false;
    sweepWorkingFolder();
    return true;
}

// Only a stored "1" counts as set. A failed read gives false, so consent that cannot be read is
// treated as not given.
bool LocalRecording::isSet(std::string_view key) const {
    try {
        return store_->settingValue(key) == "1";
    } catch (...) {
        return false;
    }
}

void LocalRecording::write(std::string_view key, bool value) const {
    try {
        store_->setSettingValue(key, std::string(value ? "1" : "0"));
    } catch (...) {
        // The choice still applies for this run.
    }
}

// Returns before recording begins; the outcome shows in the state and error signals. A call while
// already recording does nothing.
void LocalRecording::start() {
    if (!recorder_ || state_ == State::recording)
        return;
    setRecordError(std::nullopt);
    // If this start is number 3 and a pause follows, the counter is 4 when the posted work runs,
    // and the start drops out.
    const std::uint64_t generation = ++startGeneration_;
    QPointer<LocalRecording> self(this);
    main_->post([self, generation] {
        if (!self || generation != self->startGeneration_)
            return;
        // Test input does not use the microphone, so the permission question is skipped.
        if (Recorder::testInput()) {
            self->continueStart(generation);
            return;
        }
        switch (self->permission_->status()) {
        case MicPermission::Status::notDetermined: {
            // The executor is held separately because the answer may come after this object is
            // gone, when self can no longer be used to reach it.
            std::shared_ptr<MainExecutor> main = self->main_;
            self->permission_->request([self, main, generation](bool granted) {
                main->post([self, generation, granted] {
                    if (!self || generation != self->startGeneration_)
                        return;
                    self->setMicDenied(!granted, self->permission_->problem());
                    self->continueStart(generation);
                });
            });
            return;
        }
        case MicPermission::Status::authorized:
            self->setMicDenied(false);
            break;
        case MicPermission::Status::denied:
        // A denial does not end here: continueStart sees the flag and sets the stopped state, so
        // both ways to a denial end alike.
        case MicPermission::Status::restricted:
            self->setMicDenied(true, self->permission_->problem());
            break;
        }
        self->continueStart(generation);
    });
}

// The second half of a start, run once the permission is known. Each failure leaves the state at
// stopped.
void LocalRecording::continueStart(std::uint64_t generation) {
    if (generation != startGeneration_)
        return;
    if (micDenied_ && !Recorder::testInput()) {
        setState(State::stopped);
        return;
    }
    // Two captures of one microphone into one folder would record everything twice.
    if (!takeWorkingFolder()) {
        setState(State::stopped);
        setRecordError(std::string(otherRecorderText));
        return;
    }
    try {
        recorder_->start();
    } catch (const std::exception& error) {
        setState(State::stopped);
        setRecordError("録音を始められません: " + errorText::of(error));
        return;
    }
    // State and saved choice change only after the recorder has started, so a failed start does
    // not mark recording as on for the next launch.
    setState(State::recording);
    write(onKey, true);
}

// Raising the counter also cancels a start still waiting for the permission answer, which would
// otherwise begin recording after the pause.
void LocalRecording::pause() {
    ++startGeneration_;
    if (recorder_)
        recorder_->stop();
    setState(State::paused);
    // With the input closed, an earlier silence warning no longer applies.
    setMicSilent(false);
    // Unlike quitting, a pause is remembered, so the next launch does not resume recording.
    write(onKey, false);
}

void LocalRecording::giveConsent() {
    setConsentGiven(true);
    write(consentKey, true);
    start();
}

// The question is asked only until consent is given; refusing changes nothing, so the next attempt
// asks again.
void LocalRecording::askConsentAndStart() {
    if (consentGiven_) {
        start();
        return;
    }
    if (askConsent_(consentAlert()))
        giveConsent();
}

// The choice is shown and saved before the recorder is told, and it stays on even if the recorder
// then fails; the failure is reported separately.
void LocalRecording::setSystemAudio(bool on) {
    setIncludeSystemAudio(on);
    write(systemAudioKey, on);
    setSystemAudioError(std::nullopt);
    if (!recorder_)
        return;
    try {
        recorder_->setSystemAudio(on);
    } catch (const std::exception& error) {
        setSystemAudioError("このコンピュータから出る音を取れません: " + errorText::of(error));
    }
}

// Runs on the main executor. A failed event only sets the error text; the state changes when the
// input ends.
void LocalRecording::handle(const Recorder::Event& event) {
    switch (event.kind) {
    case Recorder::Event::Kind::micSilent:
        setMicSilent(event.silent);
        break;
    case Recorder::Event::Kind::failed:
        setRecordError(event.text);
        break;
    case Recorder::Event::Kind::systemFailed:
        setSystemAudioError(event.text);
        break;
    case Recorder::Event::Kind::inputEnded:
        // The engine has already closed its last chunk; stopping it also lets the next start
        // open the input again.
        recorder_->stop();
        // The saved "on" setting is left alone, so recording is tried again at the next launch.
        setState(State::stopped);
        break;
    }
}

void LocalRecording::setState(State value) {
    if (state_ == value)
        return;
    // Stored before the signal, so a slot that reads the state sees the new value.
    state_ = value;
    emit stateChanged();
}

void LocalRecording::setMicDenied(bool value, MicProblem problem) {
    // A granted microphone has no problem to report, so leftovers are cleared before comparing.
    // While access is denied, a change of the problem alone is still signalled.
    if (!value)
        problem = MicProblem::unknown;
    if (micDenied_ == value && micProblem_ == problem)
        return;
    micDenied_ = value;
    micProblem_ = problem;
    emit micDeniedChanged();
}

void LocalRecording::setMicSilent(bool value) {
    if (micSilent_ == value)
        return;
    micSilent_ = value;
    emit micSilentChanged();
}

// An absent value clears the message, as start does before each new attempt.
void LocalRecording::setRecordError(std::optional<std::string> value) {
    if (recordError_ == value)
        return;
    recordError_ = std::move(value);
    emit recordErrorChanged();
}

void LocalRecording::setIncludeSystemAudio(bool value) {
    if (includeSystemAudio_ == value)
        return;
    includeSystemAudio_ = value;
    emit includeSystemAudioChanged();
}

void LocalRecording::setSystemAudioError(std::optional<std::string> value) {
    if (systemAudioError_ == value)
        return;
    systemAudioError_ = std::move(value);
    emit systemAudioErrorChanged();
}

void LocalRecording::setConsentGiven(bool value) {
    if (consentGiven_ == value)
        return;
    consentGiven_ = value;
    emit consentGivenChanged();
}

}  // namespace quillmere
