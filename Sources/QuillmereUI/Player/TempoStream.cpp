/*
 * Hands out decoded PCM at a chosen tempo. At tempo 1 read() copies frames straight from the
 * decoder; otherwise it feeds them through SoundTouch. It counts the frames it gave, and
 * handedTime() turns that count into file time from the last seek. A seek or a changed tempo
 * empties the stretcher and restarts the count.
 */
#include "QuillmereUI/Player/TempoStream.hpp"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {
constexpr std::size_t blockFrames = 2048;
}

TempoStream::TempoStream(std::unique_ptr<AudioStreamDecoder> decoder)
    : decoder_(std::move(decoder)), stretch_(std::make_unique<soundtouch::SoundTouch>()) {
    stretch_->setSampleRate(static_cast<unsigned>(decoder_->sampleRate()));
    stretch_->setChannels(static_cast<unsigned>(decoder_->channels()));
    stretch_->setTempo(1.0);
}

// Defined here because the header only forward-declares SoundTouch, and the unique_ptr needs the
// full type to delete it.
TempoStream::~TempoStream() = default;

void TempoStream::setTempo(float tempo) {
    // Written as a negation so that NaN is turned away too.
    if (!(tempo > 0) || !std::isfinite(tempo) || tempo == tempo_)
        return;
    // Must be taken before tempo_ changes, since the frames so far were made at the old tempo.
    const double at = handedTime();
    tempo_ = tempo;
    stretch_->setTempo(tempo);
    seek(at);
}

void TempoStream::seek(double seconds) {
    decoder_->seek(seconds);
    stretch_->clear();
    base_ = std::max(0.0, seconds);
    handed_ = 0;
    decoderEnded_ = false;
    finished_ = false;
}

double TempoStream::handedTime() const {
    // One output frame covers tempo_ frames of the file: base 10 and 48000 frames at 48000 Hz and
    // tempo 1.5 give 11.5 seconds.
    return base_ + static_cast<double>(handed_) * tempo_ / decoder_->sampleRate();
}

std::size_t TempoStream::read(float* out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(decoder_->channels());
    std::size_t given = 0;
    if (tempo_ == 1.0f) {
        while (given < frames) {
            input_.clear();
            const std::size_t got = decoder_->read(input_, frames - given);
            if (got == 0)
                break;
            std::copy(input_.begin(), input_.end(), out + given * channels);
            given += got;
        }
    } else {
        while (given < frames) {
            const unsigned got = stretch_->receiveSamples(out + given * channels,
                                                          static_cast<unsigned>(frames - given));
            given += got;
            if (given == frames)
                break;
            if (decoderEnded_) {
                if (stretch_->numSamples() == 0)
                    break;
                continue;
            }
            input_.clear();
            const std::size_t fed = decoder_->read(input_, blockFrames);
            if (fed == 0) {
                // Push out what the stretcher still holds at the end of the file.
                decoderEnded_ = true;
                stretch_->flush();
            } else {
                stretch_->putSamples(input_.data(), static_cast<unsigned>(fed));
            }
        }
    }
    handed_ += static_cast<std::int64_t>(given);
    // A read that ends exactly on the last frame leaves this false; the next one gives 0 and sets
    // it.
    if (given < frames)
        finished_ = true;
    return given;
}

}  // namespace quillmere
