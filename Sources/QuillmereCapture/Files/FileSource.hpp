#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/RepeatingTimer.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"

namespace quillmere {

/// An audio file played in place of a live source, for tests: every 0.1 seconds it hands over
/// 0.1 × speed seconds of the file, stamped by their place in the file, not by the clock.
class FileSource : public std::enable_shared_from_this<FileSource> {
public:
    using Deliver = std::function<void(const AudioBuffer&, Date)>;

    /// Opens the file (its error is thrown); speeds below 0.1 play at 0.1.
    static std::shared_ptr<FileSource> open(const std::filesystem::path& url, double speed);
    static std::shared_ptr<FileSource> make(std::unique_ptr<AudioFileReader> file, double speed,
                                            Date start = Date::now());

    FileSource(std::unique_ptr<AudioFileReader> file, double speed, Date start);
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource();

    /// Plays on `queue`: the first tick at once, then every 0.1 seconds; `deliver` and `onEnd`
    /// run there. `onEnd` is called once, after the last buffer.
    void start(SerialQueue& queue, Deliver deliver, std::function<void()> onEnd);
    /// Nothing more is delivered and `onEnd` is not called.
    void stop();

    double speed() const { return speed_; }
    Date startTime() const { return start_; }
    const AudioFormat& processingFormat() const { return file_->processingFormat(); }

private:
    void tick();

    std::unique_ptr<AudioFileReader> file_;
    double speed_;
    std::unique_ptr<RepeatingTimer> timer_;
    Date start_;
    Deliver deliver_;
    std::function<void()> onEnd_;
};

}  // namespace quillmere
