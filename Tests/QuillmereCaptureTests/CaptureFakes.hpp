/*
 * In-memory fakes for the chunk file writer, the file reader, the microphone and the computer's
 * sound, plus a log of what a recorder reports. The writer, microphone and tap fakes keep their
 * data in a separate state object that the test holds too: the code under test drives the fake,
 * while the test sets failure flags, fires callbacks and reads counts or samples through the
 * state. File writers borrow their state by plain pointer, so it must outlive them; microphones
 * and taps share theirs. Callbacks are stored by start and dropped by stop, so sound sent outside
 * that span goes nowhere.
 */
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereCapture/Chunks/Recorder.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Files/AudioFileWriter.hpp"
#include "QuillmereCapture/Sound/MicSource.hpp"
#include "QuillmereCapture/Sound/SystemAudioTap.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {

/// What the fake chunk files saw; tests may make them fail.
struct FakeFiles {
    std::mutex lock;
    // An entry appears as soon as a writer is constructed, so size() counts files created, even
    // those that took no samples. The order is by path, not by time of creation.
    std::map<std::filesystem::path, std::vector<float>> written;
    bool failClose = false;
    // Counts down: 1 makes just the next append fail, and the same writer works again after it.
    int failAppends = 0;
    /// Every append fails as on a full disk, and the file takes nothing more after it.
    bool fullDisk = false;

    AudioFileWriter::Factory factory();
};

class FakeFileWriter : public AudioFileWriter {
public:
    FakeFileWriter(FakeFiles* files, std::filesystem::path path)
        : files_(files), path_(std::move(path)) {
        // Puts a real, empty file on disk so tests can check that it exists; the samples go to
        // memory only. The parent folder must already be there, because a failed open is not
        // reported.
        std::ofstream(path_) << "";
        std::lock_guard guard(files_->lock);
        files_->written[path_];
    }
    void append(const AudioBuffer& buffer) override {
        std::lock_guard guard(files_->lock);
        // broken_ is sticky: a writer that met the full disk keeps failing after the test clears
        // fullDisk, while a new writer starts unbroken. This check comes first, so such a failure
        // uses up none of failAppends.
        if (files_->fullDisk || broken_) {
            broken_ = true;
            // What the real file writer throws on a full disk (AVERROR(ENOSPC)).
            throw FFmpegError("av_interleaved_write_frame", -ENOSPC);
        }
        if (files_->failAppends > 0) {
            --files_->failAppends;
            // What the real file writer throws when the disk refuses a write.
            throw FFmpegError("av_interleaved_write_frame", -EIO);
        }
        auto& samples = files_->written[path_];
        // Keeps channel 0 alone, and only the frames in use, not the buffer's whole capacity.
        samples.insert(samples.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
    }
    void close() override {
        std::lock_guard guard(files_->lock);
        // A failed close leaves both the file and its samples, so a test can still look at the
        // chunk that was not finished.
        if (files_->failClose)
            throw FFmpegError("av_write_trailer", -ENOSPC);
    }

    bool broken() const override { return broken_; }

private:
    FakeFiles* files_;
    std::filesystem::path path_;
    bool broken_ = false;
};

// Defined down here because it needs the complete FakeFileWriter. The file settings are ignored.
inline AudioFileWriter::Factory FakeFiles::factory() {
    return [self = this](const std::filesystem::path& path, const ChunkFormat::FileSettings&) {
        // The fixture owns the FakeFiles for longer than any writer it makes.
        return std::unique_ptr<AudioFileWriter>(std::make_unique<FakeFileWriter>(self, path));
    };
}

/// A file held in memory: mono or more channels, at any rate.
class MemoryFileReader : public AudioFileReader {
public:
    MemoryFileReader(AudioFormat format, std::vector<std::vector<float>> planes)
        : format_(format), planes_(std::move(planes)) {}
    const AudioFormat& processingFormat() const override { return format_; }
    std::int64_t length() const override {
        // The first plane sets the length for all channels, so there must be at least one plane
        // and the others must be no shorter.
        return static_cast<std::int64_t>(quillmere::testing::item(planes_, 0).size());
    }
    std::int64_t framePosition() const override { return position_; }
    void read(AudioBuffer& buffer) override {
        // Reads what fits or what is left, whichever is less: 1000 frames through a buffer of 600
        // give 600, then 400, then 0. A frame length of 0 is how the end shows.
        auto count = std::min(buffer.frameCapacity(), length() - position_);
        for (int c = 0; c < format_.channelCount; ++c)
            std::copy(planes_[c].begin() + position_, planes_[c].begin() + position_ + count,
                      buffer.channel(c));
        buffer.setFrameLength(count);
        position_ += count;
    }

private:
    AudioFormat format_;
    std::vector<std::vector<float>> planes_;
    std::int64_t position_ = 0;
};

/// The microphone the test speaks into.
struct FakeMicState {
    std::mutex lock;
    int starts = 0, stops = 0;
    bool failStart = false;
    MicSource::Deliver deliver;
    std::function<void()> onChange;

    // The callback is copied under the lock but called after its release, so it may itself stop or
    // restart the microphone, which takes the same non-recursive mutex.
    void speak(const AudioBuffer& buffer, Date time) {
        MicSource::Deliver d;
        {
            std::lock_guard guard(lock);
            d = deliver;
        }
        if (d)
            d(buffer, time);
    }
    void change() {
        std::function<void()> c;
        {
            std::lock_guard guard(lock);
            c = onChange;
        }
        if (c)
            c();
    }
};

class FakeMic : public MicSource {
public:
    explicit FakeMic(std::shared_ptr<FakeMicState> state) : state_(std::move(state)) {}
    void start(Deliver deliver, std::function<void()> onChange) override {
        std::lock_guard guard(state_->lock);
        // Checked before anything changes: a failed start is not counted and leaves the earlier
        // callbacks in place.
        if (state_->failStart)
            throw CaptureError::noMicrophone();
        ++state_->starts;
        state_->deliver = std::move(deliver);
        state_->onChange = std::move(onChange);
    }
    void stop() override {
        std::lock_guard guard(state_->lock);
        // Counts every call, even without a start before it, unlike the tap's stop.
        ++state_->stops;
        state_->deliver = nullptr;
        state_->onChange = nullptr;
    }

private:
    std::shared_ptr<FakeMicState> state_;
};

inline MicSource::Factory fakeMics(std::shared_ptr<FakeMicState> state) {
    // Every microphone made here shares one state, so the counts add up across restarts and the
    // test speaks to whichever started last.
    return [state] { return std::unique_ptr<MicSource>(std::make_unique<FakeMic>(state)); };
}

/// The computer's sound as the test plays it.
struct FakeTapState {
    std::mutex lock;
    int starts = 0, stops = 0;
    bool running = false;
    bool failStart = false;
    SystemAudioTap::Deliver deliver;
    // The queue is held by plain pointer and must stay alive until its observer is removed.
    std::map<SystemAudioTap::Listener, std::pair<SerialQueue*, std::function<void()>>> observers;
    SystemAudioTap::Listener next = 1;

    /// Announces a new default output device to every observer.
    void changeOutput() {
        std::lock_guard guard(lock);
        for (auto& [_, observer] : observers)
            observer.first->post(observer.second);
    }
};

class FakeTap : public SystemAudioTap {
public:
    explicit FakeTap(std::shared_ptr<FakeTapState> state) : state_(std::move(state)) {}
    void start(Deliver deliver) override {
        // A start while running counts as a stop and a start. It must come before the lock, since
        // stop takes the same mutex, and it means a start that then fails leaves the tap stopped.
        stop();
        std::lock_guard guard(state_->lock);
        if (state_->failStart)
            throw CaptureError::coreAudio("このコンピュータから出る音を取る録音の流れを作れません",
                                          6);
        ++state_->starts;
        state_->running = true;
        state_->deliver = std::move(deliver);
    }
    void stop() override {
        std::lock_guard guard(state_->lock);
        // Only a running tap counts a stop, so repeated calls change nothing.
        if (!state_->running)
            return;
        ++state_->stops;
        state_->running = false;
        state_->deliver = nullptr;
    }
    bool isRunning() const override { return state_->running; }
    Listener observeDefaultOutput(SerialQueue& queue, std::function<void()> handler) override {
        std::lock_guard guard(state_->lock);
        // Ids are never reused, and observers are independent of start and stop: they stay until
        // removed.
        auto id = state_->next++;
        state_->observers[id] = {&queue, std::move(handler)};
        return id;
    }
    void removeObserver(Listener listener) override {
        std::lock_guard guard(state_->lock);
        state_->observers.erase(listener);
    }

private:
    std::shared_ptr<FakeTapState> state_;
};

/// Chunks and events as the owner of a recorder sees them.
struct RecorderLog {
    std::mutex lock;
    std::vector<FinishedChunk> chunks;
    std::vector<Recorder::Event> events;

    Recorder::OnChunk onChunk() {
        // The callback holds a plain pointer to this log, which must outlive whatever keeps the
        // callback.
        return [this](const FinishedChunk& c) {
            std::lock_guard guard(lock);
            chunks.push_back(c);
        };
    }
    Recorder::OnEvent onEvent() {
        return [this](const Recorder::Event& e) {
            std::lock_guard guard(lock);
            events.push_back(e);
        };
    }
    std::vector<FinishedChunk> chunksSeen() {
        std::lock_guard guard(lock);
        // Returns a copy made under the lock, so a test can examine it while more chunks arrive.
        return chunks;
    }
    std::vector<Recorder::Event> eventsSeen() {
        std::lock_guard guard(lock);
        return events;
    }
};

}  // namespace quillmere::testing
