#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere {

/// Why an audio file could not be opened or played; `what()` is the Japanese sentence shown to
/// the user after a fixed prefix.
class PlaybackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
};

/// One opened audio file that can be played. Times are file time in seconds. Everything runs on
/// the main thread.
class FilePlayer {
public:
    virtual ~FilePlayer() = default;

    /// The file's length as its container states it.
    virtual double duration() const = 0;
    /// The play head.
    virtual double position() const = 0;
    /// Moves the play head (playing or not); the caller keeps it within 0…duration.
    virtual void setPosition(double seconds) = 0;

    /// Starts or resumes playback at the play head. Answers why the sound output could not be
    /// started, or none when it plays.
    virtual std::optional<std::string> play() = 0;
    /// Holds playback at the play head.
    virtual void pause() = 0;
    /// Ends playback and lets the sound output go; the play head stays.
    virtual void stop() = 0;
    /// Whether playback runs; false again once the end of the file was played.
    virtual bool isPlaying() const = 0;

    /// Playback rate with the pitch kept (1 is normal speed).
    virtual void setRate(float rate) = 0;
    /// 0 (silent) to 1.
    virtual void setVolume(float volume) = 0;
};

/// Opens a local file for playback; throws PlaybackError when it cannot.
using FilePlayerFactory =
    std::function<std::unique_ptr<FilePlayer>(const std::filesystem::path& file)>;

}  // namespace quillmere
