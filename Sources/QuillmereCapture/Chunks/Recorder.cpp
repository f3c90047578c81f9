/*
 * Feeds microphone or test file buffers into one chunk pipeline on the capture queue, while the
 * computer's own sound is pushed into that pipeline's mix. Starting opens a gate on the queue
 * (`accepting_`) before the source, and buffers that arrive while it is shut are dropped. A device
 * change hops to the main executor, which restarts the affected source and keeps the same
 * pipeline. Stopping halts the sources first and finishes the open chunk last, on the queue.
 */
#include "QuillmereCapture/Chunks/Recorder.hpp"

#include <cstdlib>

#include "QuillmereCapture/Sound/PulseMicSource.hpp"
#include "QuillmereCapture/Sound/PulseSystemAudioTap.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

namespace {
// Unset and empty both count as absent. A leading "~" is replaced by HOME: with HOME=/home/u,
// "~/a.wav" becomes "/home/u/a.wav", and with HOME unset it becomes "/a.wav".
std::optional<std::filesystem::path> pathFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    std::string text = value;
    if (text[0] == '~') {
        const char* home = std::getenv("HOME");
        text = std::string(home ? home : "") + text.substr(1);
    }
    return std::filesystem::path(text);
}
}  // namespace

std::optional<std::filesystem::path> Recorder::testInput() {
    return pathFromEnvironment("QUILLMERE_RECORDER_INPUT");
}

std::optional<std::filesystem::path> Recorder::testSystemInput() {
    return pathFromEnvironment("QUILLMERE_RECORDER_SYSTEM_INPUT");
}

double Recorder::testSpeed() {
    const char* value = std::getenv("QUILLMERE_RECORDER_SPEED");
    if (!value)
        return 1;
    // Text that gives no number falls back to 1, the same speed as an unset variable.
    return numbers::parseDouble(value).value_or(1);
}

std::shared_ptr<Recorder> Recorder::make(std::filesystem::path dir, OnChunk onChunk,
                                         OnEvent onEvent, std::shared_ptr<MainExecutor> main,
                                         Devices devices) {
    // Shared ownership is required: the callbacks hold `weak_from_this()`, which would be empty
    // for a recorder built any other way, and every buffer would be dropped.
    return std::make_shared<Recorder>(Token{}, std::move(dir), std::move(onChunk),
                                      std::move(onEvent), std::move(main), std::move(devices));
}

Recorder::Recorder(Token, std::filesystem::path dir, OnChunk onChunk, OnEvent onEvent,
                   std::shared_ptr<MainExecutor> main, Devices devices)
    : queue_(std::make_shared<SerialQueue>("app.quillmere.recorder.capture")),
      main_(std::move(main)), onEvent_(std::move(onEvent)),
      makeMic_(devices.makeMic
                   ? std::move(devices.makeMic)
                   : [] { return std::unique_ptr<MicSource>(std::make_unique<PulseMicSource>()); }),
      pipeline_(std::make_unique<ChunkPipeline>(std::make_unique<ChunkWriter>(
          std::move(dir), std::move(onChunk), std::move(devices.makeFile)))),
      systemClock_(std::make_shared<SoundClock>()),
      tap_(devices.tap ? std::move(devices.tap) : std::make_unique<PulseSystemAudioTap>()) {}

// The weak pointers in the callbacks no longer lock here, so a late buffer or device change does
// nothing.
Recorder::~Recorder() {
    stop();
    if (outputObserver_)
        tap_->removeObserver(*outputObserver_);
    tap_->stop();
}

void Recorder::send(const Event& event) const {
    if (onEvent_)
        onEvent_(event);
}

void Recorder::start() {
    if (isRunning_)
        return;
    // The gate opens before the source starts, because a source may deliver at once and its first
    // buffers would be lost. If the source throws, the gate shuts again and `isRunning_` stays
    // false, so `start` can be tried again.
    queue_->sync([this] { accepting_ = true; });
    std::weak_ptr<Recorder> weak = weak_from_this();
    if (auto input = testInput()) {
        std::shared_ptr<FileSource> source;
        try {
            source = FileSource::open(*input, testSpeed());
        } catch (...) {
            queue_->sync([this] { accepting_ = false; });
            throw;
        }
        file_ = source;
        source->start(
            *queue_,
            [weak](const AudioBuffer& buffer, Date time) {
                if (auto self = weak.lock())
                    self->input(buffer, time);
            },
            [weak] {
                // Nothing is reported once `stop` has shut the gate. After the input ends
                // `isRunning_` stays true, so the owner still has to call `stop`.
                auto self = weak.lock();
                if (!self || !self->accepting_)
                    return;
                self->stopPipeline();
                self->send(Event::inputEnded());
            });
    } else {
        try {
            startMic();
        } catch (...) {
            queue_->sync([this] { accepting_ = false; });
            throw;
        }
    }
    isRunning_ = true;
    if (systemAudio_) {
        try {
            startSystem();
        } catch (const std::exception& error) {
            send(Event::systemFailed("このコンピュータから出る音を取れません: " +
                                     errorText::of(error)));
        }
    }
}

// A failed write becomes an event and leaves the gate open, so the next buffer is tried again.
// Silence is reported only when it changes: at 9.9 silent seconds nothing is sent, at 10 one
// `micSilent(true)`, and when the count drops below 10 one `micSilent(false)`.
void Recorder::input(const AudioBuffer& buffer, Date time) {
    if (!accepting_)
        return;
    try {
        pipeline_->input(buffer, time);
    } catch (const std::exception& error) {
        send(Event::failed("録音を書けません: " + errorText::of(error),
                           pipeline_->writer().takeUnfinished()));
    }
    const bool silent = pipeline_->silentSeconds() >= 10;
    if (silent != micSilent_) {
        micSilent_ = silent;
        send(Event::micSilent(silent));
    }
}

// Turns a failure to finish the chunk into an event, so that `stop` and `restartMic` carry on with
// their remaining steps.
void Recorder::stopPipeline() {
    try {
        pipeline_->stop();
    } catch (const std::exception& error) {
        send(Event::failed("録音を書けません: " + errorText::of(error),
                           pipeline_->writer().takeUnfinished()));
    }
}

void Recorder::startMic() {
    auto source = makeMic_();
    std::weak_ptr<Recorder> weak = weak_from_this();
    std::shared_ptr<SerialQueue> queue = queue_;
    std::shared_ptr<MainExecutor> main = main_;
    source->start(
        [weak, queue](const AudioBuffer& buffer, Date time) {
            // The buffer is captured by value because the posted task runs after this callback may
            // have returned.
            queue->post([weak, buffer, time] {
                if (auto self = weak.lock())
                    self->input(buffer, time);
            });
        },
        [weak, main] {
            if (!main)
                return;
            // `restartMic` stops and destroys the very source that is calling here, so it is left
            // to the main executor. Without an executor, device changes are ignored.
            main->post([weak] {
                if (auto self = weak.lock())
                    self->restartMic();
            });
        });
    // Set only once the start has succeeded; when it throws, the source is destroyed and `mic_`
    // stays null.
    mic_ = std::move(source);
}

void Recorder::startTap() {
    std::shared_ptr<SoundClock> clock = systemClock_;
    // The raw pointer stays valid for the tap's lifetime: `tap_` is declared after `pipeline_`, so
    // it is destroyed first. Unlike microphone buffers, these do not pass through the capture
    // queue.
    SystemMix* mix = &pipeline_->mix();
    tap_->start([clock, mix](const AudioBuffer& buffer) {
        clock->note(buffer, Date::now());
        mix->push(buffer);
    });
}

void Recorder::startSystem() {
    // The flag is changed on the queue because the pipeline runs there.
    queue_->sync([this] { pipeline_->mixSystem = true; });
    systemClock_->start(Date::now());
    if (auto input = testSystemInput()) {
        if (systemFile_) {
            systemFile_->stop();
            systemFile_.reset();
        }
        auto source = FileSource::open(*input, testSpeed());
        // One resampler serves the whole file. Buffers that fail to convert or yield nothing are
        // skipped, and the clock notes only converted ones.
        auto resampler = std::make_shared<Resampler>(source->processingFormat());
        systemFile_ = source;
        std::shared_ptr<SoundClock> clock = systemClock_;
        std::weak_ptr<Recorder> weak = weak_from_this();
        source->start(
            *queue_,
            [weak, resampler, clock](const AudioBuffer& buffer, Date) {
                auto self = weak.lock();
                if (!self)
                    return;
                std::optional<AudioBuffer> converted;
                try {
                    converted = resampler->convert(buffer);
                } catch (const std::exception&) {
                    return;
                }
                if (!converted)
                    return;
                clock->note(*converted, Date::now());
                self->pipeline_->mix().push(*converted);
            },
            [] {});
        return;
    }
    startTap();
    // Registered once and kept across restarts, so turning the sound on twice does not add a
    // second listener.
    if (!outputObserver_) {
        std::weak_ptr<Recorder> weak = weak_from_this();
        std::shared_ptr<MainExecutor> main = main_;
        outputObserver_ = tap_->observeDefaultOutput(*queue_, [weak, main] {
            if (!main)
                return;
            main->post([weak] {
                if (auto self = weak.lock())
                    self->restartSystem();
            });
        });
    }
}

// Also runs when the computer's sound was never started, so the tap has to accept a stop without a
// start. The mix is emptied after the sources have stopped, so that no old sound is left for the
// next start.
void Recorder::stopSystem() {
    if (outputObserver_) {
        tap_->removeObserver(*outputObserver_);
        outputObserver_.reset();
    }
    tap_->stop();
    systemClock_->stop();
    if (systemFile_) {
        systemFile_->stop();
        systemFile_.reset();
    }
    queue_->sync([this] {
        pipeline_->mixSystem = false;
        pipeline_->mix().reset();
    });
}

void Recorder::setSystemAudio(bool on) {
    // Set before the start is tried: when `startSystem` throws, the flag stays on and the next
    // `start` tries again.
    systemAudio_ = on;
    if (!isRunning_)
        return;
    if (on)
        startSystem();
    else
        stopSystem();
}

void Recorder::stop() {
    if (!isRunning_)
        return;
    // Cleared first, so that a restart already waiting on the main executor finds it false and
    // returns.
    isRunning_ = false;
    if (mic_) {
        mic_->stop();
        mic_.reset();
    }
    if (file_) {
        file_->stop();
        file_.reset();
    }
    stopSystem();
    // Microphone buffers posted before this step run ahead of it on the serial queue, with the
    // gate still open, and so reach the last chunk. A pending silence warning is withdrawn,
    // because no later buffer would do it.
    queue_->sync([this] {
        accepting_ = false;
        stopPipeline();
        if (micSilent_) {
            micSilent_ = false;
            send(Event::micSilent(false));
        }
    });
}

void Recorder::restartMic() {
    if (!isRunning_ || !mic_)
        return;
    mic_->stop();
    mic_.reset();
    // Ends the chunk of the old microphone before the new one delivers anything. The gate stays
    // open, so the new buffers are accepted at once.
    queue_->sync([this] { stopPipeline(); });
    try {
        startMic();
    } catch (const std::exception& error) {
        send(Event::failed("マイクを付け直せません: " + errorText::of(error)));
    }
}

// A test file does not depend on the output device and is left alone. Only the tap is restarted;
// the clock, the mix and the listener go on. After a failure `systemAudio_` stays on, so the next
// change of output tries again.
void Recorder::restartSystem() {
    if (!isRunning_ || !systemAudio_ || testSystemInput())
        return;
    tap_->stop();
    try {
        startTap();
    } catch (const std::exception& error) {
        tap_->stop();
        send(Event::systemFailed("このコンピュータから出る音を取り直せません: " +
                                 errorText::of(error)));
    }
}

}  // namespace quillmere
