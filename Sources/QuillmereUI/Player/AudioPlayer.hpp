#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereUI/Player/FilePlayer.hpp"

class QTimer;

namespace quillmere {

/// The browser's one audio player: it plays one conversation's audio file at a time and speaks
/// conversation time only (conversation time = file time + offset, the offset being where the
/// file begins in the conversation). An observed model on the main thread: each property has a
/// change signal that fires only when the value changes. While playing, a 0.1-second tick
/// refreshes `currentTime`.
class AudioPlayer : public QObject {
    Q_OBJECT

public:
    /// `opener` opens files for playback; empty means the sound backend of this system.
    explicit AudioPlayer(FilePlayerFactory opener = {}, QObject* parent = nullptr);
    ~AudioPlayer() override;

    const std::optional<std::filesystem::path>& loadedURL() const { return loadedURL_; }
    std::optional<std::int64_t> conversationID() const { return conversationID_; }
    /// Play head in conversation time, as of the last tick.
    double currentTime() const { return currentTime_; }
    /// Length of the loaded file (file time).
    double duration() const { return duration_; }
    bool isPlaying() const { return isPlaying_; }
    float rate() const { return rate_; }
    /// Why the last load failed (or why the sound output could not start); cleared by the next
    /// successful load.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    /// Applied to the loaded file every time (also when unchanged) and to every later load.
    void setRate(float rate);

    /// Opens `url` for the conversation without starting playback. Loading the file that is
    /// already loaded changes nothing at all, whatever the conversation and offset. A file that
    /// cannot be opened leaves nothing loaded and sets `errorMessage`.
    void load(const std::filesystem::path& url, std::int64_t conversationID, double offset);
    /// Stops and forgets the file and the conversation.
    void unload();
    /// Starts playback, from `time` (conversation time, kept within the file) when given.
    /// Does nothing when no file is loaded.
    void play(std::optional<double> time = std::nullopt);
    void pause();
    /// `pause()` while playing, else `play()` from the play head.
    void toggle();
    /// Moves the play head (conversation time), playing or not.
    void seek(double time);
    /// Moves the play head by `seconds` from `currentTime`.
    void skip(double seconds);

    /// Whether the tick timer runs (it does exactly while playing).
    bool ticking() const { return timer_ != nullptr; }

signals:
    void loadedURLChanged();
    void conversationIDChanged();
    void currentTimeChanged();
    void durationChanged();
    void isPlayingChanged();
    void rateChanged();
    void errorMessageChanged();

private:
    void stop();
    void tick();
    void startTimer();
    void endTimer();
    double clampedFileTime(double time) const;

    void setLoadedURL(std::optional<std::filesystem::path> value);
    void setConversationID(std::optional<std::int64_t> value);
    void setCurrentTime(double value);
    void setDuration(double value);
    void setIsPlaying(bool value);
    void setErrorMessage(std::optional<std::string> value);

    FilePlayerFactory opener_;
    std::unique_ptr<FilePlayer> player_;
    std::unique_ptr<QTimer> timer_;
    std::optional<std::filesystem::path> loadedURL_;
    std::optional<std::int64_t> conversationID_;
    double offset_ = 0;
    double currentTime_ = 0;
    double duration_ = 0;
    bool isPlaying_ = false;
    float rate_ = 1.0f;
    std::optional<std::string> errorMessage_;
};

}  // namespace quillmere
