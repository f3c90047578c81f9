#include "QuillmereCapture/Files/FileSource.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quillmere {

std::shared_ptr<FileSource> FileSource::open(const std::filesystem::path& url, double speed) {
    return make(AudioFileReader::open(url), speed);
}

std::shared_ptr<FileSource> FileSource::make(std::unique_ptr<AudioFileReader> file, double speed,
                                             Date start) {
    return std::make_shared<FileSource>(std::move(file), speed, start);
}

FileSource::FileSource(std::unique_ptr<AudioFileReader> file, double speed, Date start)
    // NaN fails every comparison: it plays at the slowest speed rather than not at all.
    : file_(std::move(file)), speed_(speed >= 0.1 ? speed : 0.1), start_(start) {}

FileSource::~FileSource() = default;

void FileSource::start(SerialQueue& queue, Deliver deliver, std::function<void()> onEnd) {
    deliver_ = std::move(deliver);
    onEnd_ = std::move(onEnd);
    std::weak_ptr<FileSource> weak = weak_from_this();
    timer_ = std::make_unique<RepeatingTimer>(queue, std::chrono::milliseconds(100), [weak] {
        if (auto self = weak.lock())
            self->tick();
    });
    timer_->start();
}

void FileSource::stop() {
    if (timer_)
        timer_->cancel();
}

void FileSource::tick() {
    const AudioFormat& format = file_->processingFormat();
    const double rate = format.sampleRate;
    const std::int64_t position = file_->framePosition();
    const Date time = start_.adding(static_cast<double>(position) / rate);
    // A tick never asks for more than the rest of the file, so even an endless speed reads a
    // bounded buffer.
    const double wanted = std::floor(rate * 0.1 * speed_);
    const double rest = std::min(static_cast<double>(file_->length() - position), double(1 << 24));
    const auto perTick = static_cast<std::int64_t>(std::min(wanted, rest));
    if (position < file_->length() && perTick > 0) {
        try {
            AudioBuffer buffer(format, perTick);
            file_->read(buffer);
            if (buffer.frameLength() > 0) {
                deliver_(buffer, time);
                return;
            }
        } catch (const std::exception&) {
            // A read error ends the playback like the end of the file.
        }
    }
    timer_->cancel();
    auto onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
    if (onEnd)
        onEnd();
}

}  // namespace quillmere
