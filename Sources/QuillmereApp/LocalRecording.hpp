#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereApp/MicPermission.hpp"
#include "QuillmereCapture/Chunks/Recorder.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereSender/DataRootLock.hpp"

namespace quillmere {

/// Recording on the computer that holds the library. It keeps the user's consent and whether
/// recording was left on in the library's settings, drives the capture engine, hands every
/// finished chunk to the library as a local chunk and then calls `onChunk` (which wakes the
/// pipeline), and publishes its state for the menu and the recording settings page.
///
/// An observed model confined to the main thread: each field has a change signal that fires only
/// when the value changes. Work that the capture engine reports from its own queue reaches the
/// fields through the main executor.
class LocalRecording : public QObject {
    Q_OBJECT

public:
    enum class State { recording, paused, stopped };

    static constexpr std::string_view consentKey = "local_record_consent";
    static constexpr std::string_view systemAudioKey = "local_record_system_audio";
    static constexpr std::string_view onKey = "local_record_on";
    /// The recording error while another process owns the working folder.
    static constexpr std::string_view otherRecorderText =
        "別のプロセスが録音しています（同じデータで録音できるのは一つだけです）";

    /// The consent alert's texts, in the order they are shown.
    struct ConsentAlert {
        std::string message;
        std::string informativeText;
        std::string acceptButton;  // the first, default button
        std::string cancelButton;
    };
    static ConsentAlert consentAlert();

    /// What the model runs on; empty members take this system's own.
    struct Environment {
        /// The main thread; by default the Qt application's event loop.
        std::shared_ptr<MainExecutor> main;
        /// By default `SystemMicPermission`.
        std::shared_ptr<MicPermission> permission;
        /// Shows the consent alert (after bringing the application to the front) and answers
        /// whether the user chose to start; by default a modal message box.
        std::function<bool(const ConsentAlert&)> askConsent;
        /// This computer's name, the source of every chunk recorded here; by default
        /// `ComputerName::current()`.
        std::function<std::string()> computerName;
        /// The capture engine's microphone, tap and files; empty members take the sound
        /// server's.
        Recorder::Devices devices;
    };

    /// Creates the model: reads consent and the system-audio choice, takes the lock of the
    /// working folder "recording" of the data root and, when it got it, stores the chunks an
    /// earlier run left there and clears the rest, creates the capture engine and resumes recording
    /// when the user had consented and left it on. `onChunk` may be called from any thread.
    LocalRecording(std::shared_ptr<Store> store, std::function<void()> onChunk,
                   Environment environment = {}, QObject* parent = nullptr);
    LocalRecording(const LocalRecording&) = delete;
    LocalRecording& operator=(const LocalRecording&) = delete;
    ~LocalRecording() override;

    State state() const { return state_; }
    bool micDenied() const { return micDenied_; }
    /// Why the microphone cannot be used, while `micDenied`; changes are told by
    /// `micDeniedChanged`.
    MicProblem micProblem() const { return micProblem_; }
    bool micSilent() const { return micSilent_; }
    const std::optional<std::string>& recordError() const { return recordError_; }
    bool includeSystemAudio() const { return includeSystemAudio_; }
    const std::optional<std::string>& systemAudioError() const { return systemAudioError_; }
    bool consentGiven() const { return consentGiven_; }
    const std::string& source() const { return source_; }
    const std::shared_ptr<Store>& store() const { return store_; }
    const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
    /// Whether this process owns the working folder: only then does it record or clear it.
    bool ownsWorkingFolder() const { return recordingLock_ && recordingLock_->held(); }

    /// The working folder of the capture engine.
    std::filesystem::path workingFolder() const;

    /// Starts recording unless it runs; asks for the microphone permission when nobody has
    /// been asked yet. Returns at once; the outcome shows in `state`, `micDenied` and
    /// `recordError`.
    void start();
    /// Stops recording and remembers that the user switched it off. A start still waiting for
    /// the permission answer is cancelled.
    void pause();
    /// Records the consent and starts.
    void giveConsent();
    /// Starts when consent was given, otherwise shows the consent alert first.
    void askConsentAndStart();
    /// Switches recording of the computer's own sound on or off and stores the choice.
    void setSystemAudio(bool on);

signals:
    void stateChanged();
    void micDeniedChanged();
    void micSilentChanged();
    void recordErrorChanged();
    void includeSystemAudioChanged();
    void systemAudioErrorChanged();
    void consentGivenChanged();

private:
    void handle(const Recorder::Event& event);
    void continueStart(std::uint64_t generation);
    /// Stores into the library what an earlier run left in the working folder (chunks kept
    /// after a refusal, whole chunks it never handed over) and clears the rest; only while this
    /// process holds the folder's lock.
    void sweepWorkingFolder();
    /// Takes the folder's lock when this process lacks it (the other process may have ended),
    /// sweeping the folder then; whether this process owns it now.
    bool takeWorkingFolder();
    /// Hands one finished chunk to the library as a local chunk; throws when it is refused.
    std::function<void(const FinishedChunk&)> storer() const;
    bool isSet(std::string_view key) const;
    void write(std::string_view key, bool value) const;

    void setState(State value);
    void setMicDenied(bool value, MicProblem problem = MicProblem::unknown);
    void setMicSilent(bool value);
    void setRecordError(std::optional<std::string> value);
    void setIncludeSystemAudio(bool value);
    void setSystemAudioError(std::optional<std::string> value);
    void setConsentGiven(bool value);

    std::shared_ptr<Store> store_;
    std::function<void()> onChunk_;
    std::shared_ptr<MainExecutor> main_;
    std::shared_ptr<MicPermission> permission_;
    std::function<bool(const ConsentAlert&)> askConsent_;
    std::string source_;
    // Held for the life of the model by the one process that records into the working folder.
    std::optional<DataRootLock> recordingLock_;
    std::shared_ptr<Recorder> recorder_;
    QMetaObject::Connection terminateObserver_;
    // Raised by every start and every pause: a start whose number is no longer current was
    // overtaken (paused while it waited for the permission answer) and does nothing.
    std::uint64_t startGeneration_ = 0;

    State state_ = State::stopped;
    bool micDenied_ = false;
    MicProblem micProblem_ = MicProblem::unknown;
    bool micSilent_ = false;
    std::optional<std::string> recordError_;
    bool includeSystemAudio_ = false;
    std::optional<std::string> systemAudioError_;
    bool consentGiven_ = false;
};

std::string_view toRaw(LocalRecording::State state);  // "recording", "paused", "stopped"

}  // namespace quillmere
