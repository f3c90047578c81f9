#include "QuillmereUI/Player/AudioPlayer.hpp"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereUI/Player/SoundFilePlayer.hpp"

namespace quillmere {

namespace {

/// A play head this close to the end of the file stands at its end.
constexpr double endTolerance = 0.05;

}  // namespace

AudioPlayer::AudioPlayer(FilePlayerFactory opener, QObject* parent)
    : QObject(parent),
      opener_(opener ? std::move(opener) : FilePlayerFactory(&SoundFilePlayer::open)) {}

AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::setRate(float rate) {
    if (player_)
        player_->setRate(rate);
    if (rate_ == rate)
        return;
    rate_ = rate;
    emit rateChanged();
}

void AudioPlayer::load(const std::filesystem::path& url, std::int64_t conversationID,
                       double offset) {
    if (loadedURL_ == url)
        return;
    stop();
    std::unique_ptr<FilePlayer> opened;
    try {
        opened = opener_(url);
    } catch (const std::exception& error) {
        player_.reset();
        setLoadedURL(std::nullopt);
        setConversationID(std::nullopt);
        setErrorMessage("音声を開けません: " + errorText::of(error));
        return;
    }
    opened->setRate(rate_);
    // A muted player lets tests and screenshots run without sound coming out of the speakers.
    const char* mute = std::getenv("QUILLMERE_MUTE");
    if (mute && std::strcmp(mute, "1") == 0)
        opened->setVolume(0);
    player_ = std::move(opened);
    setLoadedURL(url);
    setConversationID(conversationID);
    offset_ = offset;
    setDuration(player_->duration());
    setCurrentTime(0);
    setErrorMessage(std::nullopt);
}

void AudioPlayer::unload() {
    stop();
    player_.reset();
    setLoadedURL(std::nullopt);
    setConversationID(std::nullopt);
    setDuration(0);
    setCurrentTime(0);
}

void AudioPlayer::play(std::optional<double> time) {
    if (!player_)
        return;
    if (time)
        player_->setPosition(clampedFileTime(*time));
    else if (duration_ > 0 && player_->position() >= duration_ - endTolerance)
        // ▶ at the end plays the recording again rather than doing nothing.
        player_->setPosition(0);
    // Without a sound output the player cannot start; the first tick then finds it stopped, and
    // the reason is shown where load failures are shown rather than failing silently.
    if (auto failure = player_->play())
        setErrorMessage(std::string("音声を再生できません: ") + *failure);
    setIsPlaying(true);
    startTimer();
    tick();
}

void AudioPlayer::pause() {
    if (player_)
        player_->pause();
    setIsPlaying(false);
    endTimer();
}

void AudioPlayer::toggle() {
    if (isPlaying_)
        pause();
    else
        play();
}

void AudioPlayer::seek(double time) {
    if (!player_)
        return;
    player_->setPosition(clampedFileTime(time));
    tick();
}

void AudioPlayer::skip(double seconds) { seek(currentTime_ + seconds); }

void AudioPlayer::stop() {
    if (player_)
        player_->stop();
    setIsPlaying(false);
    endTimer();
}

void AudioPlayer::tick() {
    if (!player_)
        return;
    setCurrentTime(player_->position() + offset_);
    if (isPlaying_ && !player_->isPlaying()) {
        setIsPlaying(false);
        endTimer();
    }
}

void AudioPlayer::startTimer() {
    endTimer();
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(100);
    // The timer belongs to the player and dies with it, so its callback never outlives it.
    connect(timer_.get(), &QTimer::timeout, this, [this] { tick(); });
    timer_->start();
}

void AudioPlayer::endTimer() {
    if (!timer_)
        return;
    timer_->stop();
    // The tick may be the one ending the timer: let the timer go once its signal has returned.
    timer_.release()->deleteLater();
}

double AudioPlayer::clampedFileTime(double time) const {
    return std::max(std::min(time - offset_, duration_), 0.0);
}

void AudioPlayer::setLoadedURL(std::optional<std::filesystem::path> value) {
    if (loadedURL_ == value)
        return;
    loadedURL_ = std::move(value);
    emit loadedURLChanged();
}

void AudioPlayer::setConversationID(std::optional<std::int64_t> value) {
    if (conversationID_ == value)
        return;
    conversationID_ = value;
    emit conversationIDChanged();
}

void AudioPlayer::setCurrentTime(double value) {
    if (currentTime_ == value)
        return;
    currentTime_ = value;
    emit currentTimeChanged();
}

void AudioPlayer::setDuration(double value) {
    if (duration_ == value)
        return;
    duration_ = value;
    emit durationChanged();
}

void AudioPlayer::setIsPlaying(bool value) {
    if (isPlaying_ == value)
        return;
    isPlaying_ = value;
    emit isPlayingChanged();
}

void AudioPlayer::setErrorMessage(std::optional<std::string> value) {
    if (errorMessage_ == value)
        return;
    errorMessage_ = std::move(value);
    emit errorMessageChanged();
}

}  // namespace quillmere
