#include "QuillmereUI/Player/SoundFilePlayer.hpp"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>

#include "QuillmereUI/Player/TempoStream.hpp"

namespace quillmere {

namespace {

/// The sink pulls its PCM from here, on the main thread.
class PcmDevice : public QIODevice {
public:
    explicit PcmDevice(TempoStream& stream) : stream_(stream) {}
    bool isSequential() const override { return true; }
    /// Never at its end, as far as the sink can tell: the player finds the end itself. A sink
    /// whose device is at its end when its buffer runs dry asks the sound server to drain, and
    /// the server's answer reaches the sink on the sound thread even after the sink was closed and
    /// deleted (a stop or a seek), which crashed the program under load. A device that is not at
    /// its end makes the dry buffer a plain underrun, which the sink's close cuts off.
    bool atEnd() const override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const auto frameBytes = static_cast<qint64>(sizeof(float)) * stream_.channels();
        const auto frames = static_cast<std::size_t>(maxSize / frameBytes);
        if (frames == 0)
            return 0;
        const std::size_t got = stream_.read(reinterpret_cast<float*>(data), frames);
        return static_cast<qint64>(got) * frameBytes;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    TempoStream& stream_;
};

class SoundPlayer : public FilePlayer {
public:
    explicit SoundPlayer(std::unique_ptr<TempoStream> stream)
        : stream_(std::move(stream)), device_(*stream_) {}
    ~SoundPlayer() override { closeSink(); }

    double duration() const override { return stream_->duration(); }

    double position() const override {
        checkEnd();
        if (atEnd_)
            return stream_->duration();
        double at = stream_->handedTime();
        if (sink_) {
            // What the sink still holds has been handed out but not heard yet.
            const qint64 held = std::max<qint64>(0, sink_->bufferSize() - sink_->bytesFree());
            at -= sink_->format().durationForBytes(static_cast<qint32>(held)) / 1e6 *
                  stream_->tempo();
        }
        return std::clamp(at, 0.0, std::max(0.0, stream_->duration()));
    }

    void setPosition(double seconds) override {
        const bool wasPlaying = isPlaying();
        closeSink();
        stream_->seek(seconds);
        atEnd_ = false;
        if (wasPlaying)
            openSink();
    }

    std::optional<std::string> play() override {
        if (isPlaying())
            return std::nullopt;
        if (atEnd_ || stream_->finished() || position() >= stream_->duration()) {
            playing_ = false;
            return std::nullopt;
        }
        if (sink_ && sink_->state() == QAudio::SuspendedState) {
            sink_->resume();
            playing_ = true;
            return std::nullopt;
        }
        auto failure = openSink();
        playing_ = !failure;
        return failure;
    }

    void pause() override {
        if (sink_ && playing_)
            sink_->suspend();
        playing_ = false;
    }

    void stop() override {
        const double at = position();
        closeSink();
        // Drop what the sink held without losing the place.
        stream_->seek(at);
        playing_ = false;
        atEnd_ = at >= stream_->duration();
    }

    bool isPlaying() const override {
        checkEnd();
        return playing_;
    }

    void setRate(float rate) override {
        if (rate == stream_->tempo())
            return;
        const bool wasPlaying = isPlaying();
        const double at = position();
        closeSink();
        stream_->seek(at);
        stream_->setTempo(rate);
        if (wasPlaying)
            openSink();
    }

    void setVolume(float volume) override {
        volume_ = std::clamp(volume, 0.0f, 1.0f);
        if (sink_)
            sink_->setVolume(volume_);
    }

private:
    void checkEnd() const {
        if (playing_ && stream_->finished() && sink_ &&
            (sink_->state() == QAudio::IdleState || sink_->bytesFree() >= sink_->bufferSize())) {
            // Played through: the stretcher's rounding must not leave the head short of the end.
            playing_ = false;
            atEnd_ = true;
        }
    }

    std::optional<std::string> openSink() {
        closeSink();
        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        if (output.isNull())
            return std::string("音声の出力先がありません（サウンドサーバーが動いていません）");
        QAudioFormat format;
        format.setSampleRate(stream_->sampleRate());
        format.setChannelCount(stream_->channels());
        format.setSampleFormat(QAudioFormat::Float);
        if (!output.isFormatSupported(format))
            return std::string("この音声の形式は出力先で鳴らせません");
        sink_ = std::make_unique<QAudioSink>(output, format);
        sink_->setVolume(volume_);
        // A short buffer keeps the play head close to what is heard and seeks quick.
        sink_->setBufferSize(format.bytesForDuration(250000));
        device_.open(QIODevice::ReadOnly);
        sink_->start(&device_);
        if (sink_->error() != QAudio::NoError && sink_->error() != QAudio::UnderrunError) {
            closeSink();
            return std::string("音声の出力を始められません（サウンドサーバーにつながりません）");
        }
        return std::nullopt;
    }

    void closeSink() {
        if (sink_) {
            sink_->stop();
            sink_.reset();
        }
        if (device_.isOpen())
            device_.close();
    }

    std::unique_ptr<TempoStream> stream_;
    PcmDevice device_;
    std::unique_ptr<QAudioSink> sink_;
    float volume_ = 1.0f;
    mutable bool playing_ = false;
    mutable bool atEnd_ = false;
};

}  // namespace

std::unique_ptr<FilePlayer> SoundFilePlayer::open(const std::filesystem::path& file) {
    return std::make_unique<SoundPlayer>(
        std::make_unique<TempoStream>(std::make_unique<AudioStreamDecoder>(file)));
}

}  // namespace quillmere
