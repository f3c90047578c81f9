#include "QuillmerePipeline/Speakers/SpeechReader.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "QuillmerePipeline/Speakers/Levels.hpp"

namespace quillmere::diarization {

namespace {

/// The recording's voices carry sound below 300 Hz when from 60 to 200 Hz, in its loudest
/// frames, it is no more than this far below their sound from 300 Hz to 3.8 kHz, and louder
/// than in its quietest frames. Conversations of the shared voices as recorded (and under pink
/// noise 10 dB below them) keep -22 to -3 dB there, through a high-pass at 300 Hz (a headset's
/// or a telephone line's lower edge) -21 dB and less: the line lies below all of the latter, and
/// the few recordings of high voices it also takes lose only a little of what tells them apart.
constexpr double lowBandDecibels = 18;
/// What that band must gain from the quietest frames to the loudest to carry a voice rather than
/// a hum or a rumble (speech under pink noise 10 dB below it: 2.7 dB and more).
constexpr double voiceOverFloorDecibels = 2;
/// The voices carry sound above 4 kHz when there their loudest frames hold more than this share
/// of their sound from 300 Hz to 3.8 kHz (wide speech keeps 20 to 30 dB there, sound through a
/// 3.4 kHz low-pass or from 8 kHz less than 45), and this much more than the quietest frames:
/// where noise fills the band above 4 kHz as loudly as the voices do, every voice sounds alike
/// there, and the telephone's band is read instead.
constexpr double highBandDecibels = 45;
constexpr double highOverFloorDecibels = 10;
/// The hum and the band are judged from this much of the recording's sound at its start (or
/// all of it).
constexpr double settlingSeconds = 20;
/// A stretch of speech is cut after this many frames (a minute).
constexpr std::size_t longestStretchFrames = 6000;

}  // namespace

SpeechReader::SpeechReader(VoiceActivityDetector::Options options)
    : options_(options), detector_(options),
      bridgeFrames_(std::lround(options.bridgeSeconds * framesPerSecond)) {}

void SpeechReader::add(const std::vector<float>& block) {
    const std::size_t from = buffer_.size();
    buffer_.insert(buffer_.end(), block.begin(), block.end());
    if (!settled_) {
        // Nothing is analysed before the hum and the band are known: the sound waits (20 s at
        // most).
        if (static_cast<double>(buffer_.size()) < settlingSeconds * SpeechAudio::sampleRate)
            return;
        settle();
    } else if (hum_) {
        hum_->remove(buffer_.data() + from, block.size());
    }
    judge();
}

void SpeechReader::finish() {
    if (!settled_) {
        settle();
        judge();
    }
    analyse(true);
    close();
}

void SpeechReader::settle() {
    settled_ = true;
    hum_ = MainsHum::find(buffer_.data(), buffer_.size());
    if (hum_)
        hum_->remove(buffer_);
    if (!band_)
        decideBand();
}

void SpeechReader::forceBand(CepstralBand band) {
    band_ = band;
    cepstra_ = Cepstra(band);
}

void SpeechReader::decideBand() {
    // The loudest fifth of the frames read are the voices' own sound, whatever the noise
    // between them.
    std::vector<Cepstra::BandPower> frames;
    for (std::size_t at = 0; at + frameSamples <= buffer_.size(); at += hopSamples * 4)
        frames.push_back(cepstra_.bandPower(buffer_.data() + at));
    bool low = true, high = false;
    if (frames.size() >= 10) {
        std::sort(frames.begin(), frames.end(),
                  [](const auto& a, const auto& b) { return a.voice < b.voice; });
        const std::size_t fifth = frames.size() / 5;
        double loudLow = 0, loudVoice = 0, loudHigh = 0, quietLow = 0, quietHigh = 0;
        for (std::size_t i = 0; i < fifth; ++i) {
            quietLow += frames[i].low;
            quietHigh += frames[i].high;
            loudLow += frames[frames.size() - 1 - i].low;
            loudVoice += frames[frames.size() - 1 - i].voice;
            loudHigh += frames[frames.size() - 1 - i].high;
        }
        low = loudLow > loudVoice * std::pow(10.0, -lowBandDecibels / 10) &&
              loudLow > quietLow * std::pow(10.0, voiceOverFloorDecibels / 10);
        high = loudHigh > loudVoice * std::pow(10.0, -highBandDecibels / 10) &&
               loudHigh > quietHigh * std::pow(10.0, highOverFloorDecibels / 10);
    }
    forceBand(!low ? CepstralBand::line : high ? CepstralBand::wide : CepstralBand::narrow);
}

void SpeechReader::judge() {
    const std::int64_t available = base_ + static_cast<std::int64_t>(buffer_.size());
    const std::int64_t judged = available / hopSamples;
    if (judged > judgedFrames_) {
        const auto from = buffer_.begin() + (judgedFrames_ * hopSamples - base_);
        const auto to = buffer_.begin() + (judged * hopSamples - base_);
        const auto voiced = detector_.frames(std::vector<float>(from, to));
        voiced_.insert(voiced_.end(), voiced.begin(), voiced.end());
        judgedFrames_ = judged;
    }
    analyse(false);
}

Speech SpeechReader::takeClosed() {
    const std::size_t closed = closedFrames();
    if (closed == 0 && speech_.stretches.empty())
        return {};
    Speech taken = std::exchange(speech_, {});
    taken.band = band_.value_or(CepstralBand::narrow);
    if (open_) {
        // The open stretch's frames stay, in storage of their own: what is handed over is
        // let go whole once it has been used.
        const auto rows = static_cast<std::ptrdiff_t>(closed * dimension);
        const auto count = static_cast<std::ptrdiff_t>(closed);
        speech_.coefficients.assign(taken.coefficients.begin() + rows, taken.coefficients.end());
        speech_.loudness.assign(taken.loudness.begin() + count, taken.loudness.end());
        speech_.pitch.assign(taken.pitch.begin() + count, taken.pitch.end());
        speech_.speechBand.assign(taken.speechBand.begin() + count, taken.speechBand.end());
        taken.coefficients.resize(closed * dimension);
        taken.loudness.resize(closed);
        taken.pitch.resize(closed);
        taken.speechBand.resize(closed);
        current_.first = 0;
    }
    return taken;
}

void SpeechReader::analyse(bool atEnd) {
    const std::int64_t available = base_ + static_cast<std::int64_t>(buffer_.size());
    float coefficients[dimension];
    while (next_ < judgedFrames_ && (next_ * hopSamples + frameSamples <= available || atEnd)) {
        const auto offset = static_cast<std::size_t>(next_ * hopSamples - base_);
        const float loudness =
            cepstra_.frame(buffer_.data() + offset, buffer_.size() - offset, coefficients);
        const bool voiced = voiced_[static_cast<std::size_t>(next_ - voicedBase_)];
        // Only frames that may be kept need their period.
        const float pitch = voiced || open_ ? cepstra_.pitch() : 0.0f;
        const float band = voiced || open_ ? cepstra_.speechBand() : 0.0f;
        levels_.push_back(Levels::of(loudness));
        take(next_, voiced, coefficients, loudness, pitch, band);
        ++next_;
    }
    // Samples before the next frame and judgements of frames already taken are done with.
    const auto done = static_cast<std::size_t>(next_ * hopSamples - base_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
    base_ += static_cast<std::int64_t>(done);
    voiced_.erase(voiced_.begin(), voiced_.begin() + (next_ - voicedBase_));
    voicedBase_ = next_;
}

void SpeechReader::take(std::int64_t frame, bool voiced, const float* coefficients, float loudness,
                        float pitch, float speechBand) {
    if (voiced) {
        if (open_ && frame - lastVoiced_ - 1 < bridgeFrames_) {
            speech_.coefficients.insert(speech_.coefficients.end(), pending_.begin(),
                                        pending_.end());
            speech_.loudness.insert(speech_.loudness.end(), pendingLoudness_.begin(),
                                    pendingLoudness_.end());
            speech_.pitch.insert(speech_.pitch.end(), pendingPitch_.begin(), pendingPitch_.end());
            speech_.speechBand.insert(speech_.speechBand.end(), pendingSpeechBand_.begin(),
                                      pendingSpeechBand_.end());
        } else {
            close();
            open_ = true;
            current_ = {};
            current_.firstFrame = frame;
            current_.first = speech_.frames();
        }
        pending_.clear();
        pendingLoudness_.clear();
        pendingPitch_.clear();
        pendingSpeechBand_.clear();
        speech_.coefficients.insert(speech_.coefficients.end(), coefficients,
                                    coefficients + dimension);
        speech_.loudness.push_back(loudness);
        speech_.pitch.push_back(pitch);
        speech_.speechBand.push_back(speechBand);
        lastVoiced_ = frame;
        // Talk that never pauses for long (or a noise the detector takes for speech) is
        // cut, so that what waits for its stretch to end stays small.
        if (speech_.frames() - current_.first >= longestStretchFrames)
            close();
    } else if (open_) {
        if (frame - lastVoiced_ < bridgeFrames_) {
            pending_.insert(pending_.end(), coefficients, coefficients + dimension);
            pendingLoudness_.push_back(loudness);
            pendingPitch_.push_back(pitch);
            pendingSpeechBand_.push_back(speechBand);
        } else {
            close();
        }
    }
}

void SpeechReader::close() {
    if (!open_)
        return;
    open_ = false;
    pending_.clear();
    pendingLoudness_.clear();
    pendingPitch_.clear();
    pendingSpeechBand_.clear();
    current_.end = speech_.frames();
    current_.range = {static_cast<double>(current_.firstFrame) / framesPerSecond,
                      static_cast<double>(lastVoiced_ + 1) / framesPerSecond};
    if (current_.range.length() < options_.shortestSeconds) {
        speech_.coefficients.resize(current_.first * dimension);
        speech_.loudness.resize(current_.first);
        speech_.pitch.resize(current_.first);
        speech_.speechBand.resize(current_.first);
        return;
    }
    speech_.stretches.push_back(current_);
}

}  // namespace quillmere::diarization
