#pragma once

#include <map>
#include <memory>
#include <vector>

#include "QuillmereUI/Player/FilePlayer.hpp"

namespace quillmere {

/// A file player without sound for tests: it keeps what it was told in a shared `State` that the
/// test reads and drives (moving the play head as if time had passed).
class FakeFilePlayer : public FilePlayer {
public:
    struct State {
        std::filesystem::path file;
        double duration = 0;
        double position = 0;
        bool playing = false;
        float rate = 1;
        float volume = 1;
        /// Every rate set, in order.
        std::vector<float> rates;
        int playCalls = 0;
        int pauseCalls = 0;
        int stopCalls = 0;
        /// When set, `play()` answers it and does not start.
        std::optional<std::string> playFailure;

        /// Lets `seconds` of real time pass: the play head moves at the rate while playing and
        /// playback ends at the file's end.
        void advance(double seconds);
    };

    explicit FakeFilePlayer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    double duration() const override { return state_->duration; }
    double position() const override { return state_->position; }
    void setPosition(double seconds) override { state_->position = seconds; }
    std::optional<std::string> play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return state_->playing; }
    void setRate(float rate) override;
    void setVolume(float volume) override { state_->volume = volume; }

private:
    std::shared_ptr<State> state_;
};

/// The set of files the fake opener knows: each with a length, or with the reason it cannot be
/// opened. Files it does not know fail like a missing file.
class FakeFilePlayers {
public:
    void add(const std::filesystem::path& file, double duration);
    void fail(const std::filesystem::path& file, std::string reason);

    /// An opener for `AudioPlayer`; it keeps this object alive.
    static FilePlayerFactory opener(std::shared_ptr<FakeFilePlayers> players);

    /// The files opened so far, in order (failed attempts included).
    const std::vector<std::filesystem::path>& opened() const { return opened_; }
    /// The state of the player made by the latest successful open, or none.
    std::shared_ptr<FakeFilePlayer::State> last() const { return last_; }

private:
    std::unique_ptr<FilePlayer> open(const std::filesystem::path& file);

    std::map<std::filesystem::path, double> durations_;
    std::map<std::filesystem::path, std::string> failures_;
    std::vector<std::filesystem::path> opened_;
    std::shared_ptr<FakeFilePlayer::State> last_;
};

}  // namespace quillmere
