#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCapture/Chunks/ChunkPipeline.hpp"
#include "QuillmereCapture/Chunks/FinishedChunk.hpp"
#include "QuillmereCapture/Files/AudioFileWriter.hpp"
#include "QuillmereCapture/Files/FileSource.hpp"
#include "QuillmereCapture/Sound/MicSource.hpp"
#include "QuillmereCapture/Sound/SoundClock.hpp"
#include "QuillmereCapture/Sound/SystemAudioTap.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"

namespace quillmere {

/// The capture engine: records the microphone, and when asked the computer's own sound too,
/// into chunk files, and tells its owner about every finished chunk and a few conditions worth
/// showing. The owner calls `start`, `stop` and `setSystemAudio` on its main thread (never on
/// the capture queue); chunks and most events arrive on the capture queue.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    struct Event {
        enum class Kind { micSilent, failed, systemFailed, inputEnded };
        Kind kind = Kind::inputEnded;
        bool silent = false;  // micSilent
        std::string text;     // failed, systemFailed
        /// failed: the file of a chunk whose end could not be written, kept where it is for the
        /// owner to keep or hand over; absent when no chunk was left behind.
        std::optional<std::filesystem::path> chunk;

        static Event micSilent(bool silent) { return {Kind::micSilent, silent, {}, std::nullopt}; }
        static Event failed(std::string text,
                            std::optional<std::filesystem::path> chunk = std::nullopt) {
            return {Kind::failed, false, std::move(text), std::move(chunk)};
        }
        static Event systemFailed(std::string text) {
            return {Kind::systemFailed, false, std::move(text), std::nullopt};
        }
        static Event inputEnded() { return {Kind::inputEnded, false, {}, std::nullopt}; }
        bool operator==(const Event&) const = default;
    };

    using OnChunk = std::function<void(const FinishedChunk&)>;
    using OnEvent = std::function<void(const Event&)>;

    /// The platform behind the recorder; empty members take the sound server's microphone and
    /// tap and the AAC file writer.
    struct Devices {
        MicSource::Factory makeMic;
        std::unique_ptr<SystemAudioTap> tap;
        AudioFileWriter::Factory makeFile;
    };

    /// `dir` is created when the first chunk opens. `main` runs the restarts after device
    /// changes.
    static std::shared_ptr<Recorder> make(std::filesystem::path dir, OnChunk onChunk,
                                          OnEvent onEvent, std::shared_ptr<MainExecutor> main,
                                          Devices devices = {});
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    /// Throws the microphone's or the test input's error; a failure of the computer's sound is
    /// an event instead. Does nothing while running.
    void start();
    /// Finishes and reports the open chunk. Does nothing while stopped.
    void stop();
    /// While running, starts (or restarts) or stops the computer's sound at once; its start
    /// error is thrown. While stopped only the flag changes.
    void setSystemAudio(bool on);

    bool isRunning() const { return isRunning_; }
    bool systemAudio() const { return systemAudio_; }
    SoundClock& systemClock() { return *systemClock_; }
    SerialQueue& queue() { return *queue_; }

    /// Test hooks read from the environment at every use.
    static std::optional<std::filesystem::path> testInput();
    static std::optional<std::filesystem::path> testSystemInput();
    static double testSpeed();

    struct Token {};
    Recorder(Token, std::filesystem::path dir, OnChunk onChunk, OnEvent onEvent,
             std::shared_ptr<MainExecutor> main, Devices devices);

private:
    void input(const AudioBuffer& buffer, Date time);  // on the capture queue
    void stopPipeline();                               // on the capture queue
    void startMic();
    void startSystem();
    void startTap();
    void stopSystem();
    void restartMic();
    void restartSystem();
    void send(const Event& event) const;

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<MainExecutor> main_;
    OnEvent onEvent_;
    MicSource::Factory makeMic_;
    std::unique_ptr<ChunkPipeline> pipeline_;
    std::shared_ptr<SoundClock> systemClock_;
    std::unique_ptr<SystemAudioTap> tap_;
    std::unique_ptr<MicSource> mic_;
    std::shared_ptr<FileSource> file_;
    std::shared_ptr<FileSource> systemFile_;
    std::shared_ptr<Resampler> systemResampler_;
    std::optional<SystemAudioTap::Listener> outputObserver_;
    bool micSilent_ = false;  // capture queue
    bool accepting_ = false;  // capture queue
    std::atomic<bool> isRunning_{false};
    std::atomic<bool> systemAudio_{false};
};

}  // namespace quillmere
