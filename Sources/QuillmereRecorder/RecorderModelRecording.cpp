/*
 * Carries the user's choices about recording to the recorder, stores them as settings, and moves
 * finished chunks left in the recording folder to the outbox. A start has two halves:
 * startRecording obtains the microphone permission, and continueStart, posted to the main thread
 * with the answer, takes the folder and starts capturing. A generation number ties the halves
 * together, so a late answer can't undo a pause. The folder's lock must be held before capturing,
 * and taking it is also what triggers the sweep of leftover chunks.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCore/System/ErrorText.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

}  // namespace

void RecorderModel::startRecording() {
    if (!recorder_ || state_ == State::recording)
        return;
    setRecordError(std::nullopt);
    // If this start gets 5 and a pause raises the number to 6, the permission answer for 5 is
    // dropped in continueStart.
    const std::uint64_t generation = ++startGeneration_;
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    std::shared_ptr<MainExecutor> main = environment_.main;
    // The answer is posted even when it is known at once, so continueStart runs on the main
    // executor whichever thread the permission reply comes on.
    auto answer = [weak, main, generation](bool granted) {
        main->post([weak, generation, granted] {
            if (auto self = weak.lock())
                self->continueStart(generation, granted);
        });
    };
    // Test input doesn't use the microphone, so no permission is asked for.
    if (recorder_->hasTestInput()) {
        answer(true);
        return;
    }
    switch (environment_.micAuthorization()) {
    case Environment::MicAuthorization::notDetermined:
        environment_.requestMic(answer);
        break;
    case Environment::MicAuthorization::authorized:
        answer(true);
        break;
    // Both refusals go on as "not granted"; continueStart then asks the environment for the exact
    // problem.
    case Environment::MicAuthorization::denied:
    case Environment::MicAuthorization::restricted:
        answer(false);
        break;
    }
}

void RecorderModel::continueStart(std::uint64_t generation, bool granted) {
    // A pause (or another start) since this start was asked for overtakes it.
    if (generation != startGeneration_ || !recorder_)
        return;
    // Two captures of one microphone into one folder would record everything twice.
    if (!takeRecordingFolder()) {
        setState(State::stopped);
        setRecordError(std::string(otherRecorderText));
        return;
    }
    // With test input the microphone flags stay as they were, since nothing was learned about the
    // permission.
    if (!recorder_->hasTestInput()) {
        setMicDenied(!granted, granted ? MicProblem::unknown : environment_.micProblem());
        if (!granted) {
            setState(State::stopped);
            return;
        }
    }
    try {
        recorder_->start();
    } catch (const std::exception& error) {
        setState(State::stopped);
        setRecordError("録音を始められません: " + errorText::of(error));
        return;
    }
    // Set only after start() has returned. The stored pause is removed here too, so a failed start
    // leaves it in place.
    setState(State::recording);
    putSetting(pausedKey, std::nullopt);
}

void RecorderModel::pause() {
    // Raised even when nothing is being recorded: a permission answer may still be on its way and
    // would otherwise start a capture after the pause.
    ++startGeneration_;
    if (recorder_)
        recorder_->stop();
    setState(State::paused);
    // Silence was a finding about the capture that has just stopped.
    setMicSilent(false);
    putSetting(pausedKey, std::string("1"));
}

void RecorderModel::giveConsent() {
    setConsentGiven(true);
    putSetting(consentKey, std::string("1"));
    startRecording();
    onMain([](RecorderModel& self) { self.refreshNotificationPermission(true); });
}

// The choice is shown and stored before the recorder is asked, so it stays even if the recorder
// refuses; the refusal appears as a separate error. The old error is cleared first, so a success
// leaves none behind.
void RecorderModel::setSystemAudio(bool on) {
    setIncludeSystemAudio(on);
    putSetting(systemAudioKey, std::string(on ? "1" : "0"));
    setSystemAudioError(std::nullopt);
    if (!recorder_)
        return;
    try {
        recorder_->setSystemAudio(on);
    } catch (const std::exception& error) {
        setSystemAudioError("このコンピュータから出る音を取れません: " + errorText::of(error));
    }
}

void RecorderModel::setLaunchAtLogin(bool on) {
    try {
        environment_.setLoginItem(on);
    } catch (const std::exception& error) {
        setNotice("ログイン時の起動を変えられません: " + errorText::of(error));
    }
    // The system is asked again rather than relying on the requested value, so after a failed
    // change the switch shows what is really registered.
    bool enabled = false;
    try {
        enabled = environment_.loginItemEnabled();
    } catch (const std::exception&) {
        // Unknown counts as not registered.
    }
    setLaunchAtLoginValue(enabled);
}

// Events only update flags and texts. A failure doesn't change state_ here.
void RecorderModel::handle(const Recorder::Event& event) {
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
        setNotice(std::string("試験用の音声を流し終えました"));
        break;
    }
}

// The one way a kept chunk is queued, shared by the retry before each cycle and the sweep on
// taking the folder.
void RecorderModel::enqueueKept(ChunkOutbox& outbox, const FinishedChunk& chunk) {
    outbox.enqueue(chunk.url, chunk.startedAt, chunk.duration, chunk.peak, "");
}

// Works on its arguments alone, without the model's fields, so runCycle can call it from the
// sender's work.
bool RecorderModel::retryKeptChunks(const fs::path& folder, ChunkOutbox& outbox) {
    return KeptChunks::retry(folder,
                             [&outbox](const FinishedChunk& chunk) { enqueueKept(outbox, chunk); });
}

void RecorderModel::retryKeptChunks() {
    if (sender_)
        retryKeptChunks(recordingFolder(), *sender_->outbox);
}

// True means this recorder holds the folder. The sweep runs only when the lock is newly taken; a
// later start that finds it held goes straight on.
bool RecorderModel::takeRecordingFolder() {
    if (!recordingLock_)
        return false;
    if (recordingLock_->held())
        return true;
    if (!recordingLock_->tryLock())
        return false;
    clearRecordingFolder();
    return true;
}

void RecorderModel::clearRecordingFolder() {
    // A folder held by another recorder may contain chunks that one is still handling, so it is
    // left alone.
    if (!ownsRecordingFolder() || !sender_)
        return;
    ChunkOutbox& outbox = *sender_->outbox;
    const auto swept = KeptChunks::sweep(
        recordingFolder(), [&outbox](const FinishedChunk& chunk) { enqueueKept(outbox, chunk); });
    const auto found = KeptChunks::summaryText(swept);
    // Both can apply: some chunks may have been found while another couldn't be queued.
    if (swept.lastError)
        setRecordError("塊を送り待ちに入れられません: " + *swept.lastError);
    if (found)
        setNotice(found);
}

}  // namespace quillmere
