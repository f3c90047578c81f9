/*
 * Stands in for a sounding player, so a test decides which files open and how far playback has
 * gone. Opening a known file makes a state that the player writes to and the test reaches through
 * last(). The play head stands still until the test calls advance() or sets the position.
 */
#include "QuillmereUI/Player/FakeFilePlayer.hpp"

#include <algorithm>

namespace quillmere {

// With duration 10, position 8 and rate 2, passing 1.5 seconds would reach 11; the head stops at
// 10 and playing turns false.
void FakeFilePlayer::State::advance(double seconds) {
    if (!playing)
        return;
    position = std::min(duration, position + seconds * rate);
    if (position >= duration)
        playing = false;
}

std::optional<std::string> FakeFilePlayer::play() {
    ++state_->playCalls;
    if (state_->playFailure)
        return state_->playFailure;
    // At the end of the file this answers no failure yet stays stopped.
    state_->playing = state_->position < state_->duration;
    return std::nullopt;
}

void FakeFilePlayer::pause() {
    ++state_->pauseCalls;
    state_->playing = false;
}

void FakeFilePlayer::stop() {
    ++state_->stopCalls;
    state_->playing = false;
}

void FakeFilePlayer::setRate(float rate) {
    state_->rate = rate;
    state_->rates.push_back(rate);
}

// A file is in at most one of the two maps, so the latest add() or fail() decides what open()
// does.
void FakeFilePlayers::add(const std::filesystem::path& file, double duration) {
    durations_[file] = duration;
    failures_.erase(file);
}

void FakeFilePlayers::fail(const std::filesystem::path& file, std::string reason) {
    failures_[file] = std::move(reason);
    durations_.erase(file);
}

FilePlayerFactory FakeFilePlayers::opener(std::shared_ptr<FakeFilePlayers> players) {
    return [players](const std::filesystem::path& file) { return players->open(file); };
}

std::unique_ptr<FilePlayer> FakeFilePlayers::open(const std::filesystem::path& file) {
    opened_.push_back(file);
    if (auto failure = failures_.find(file); failure != failures_.end())
        throw PlaybackError(failure->second);
    auto known = durations_.find(file);
    if (known == durations_.end())
        throw PlaybackError("ファイルが見つかりません");
    auto state = std::make_shared<FakeFilePlayer::State>();
    state->file = file;
    state->duration = known->second;
    last_ = state;
    return std::make_unique<FakeFilePlayer>(state);
}

}  // namespace quillmere
