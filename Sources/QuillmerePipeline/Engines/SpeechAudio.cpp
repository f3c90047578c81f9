/*
 * Decodes an audio file block by block and resamples each block for the speech engines. The
 * constructor opens the reader and a resampler matched to its format; read() then moves sound from
 * one through the other into pending_, from which callers are served. Position only moves forward,
 * so a second pass needs a new object.
 */
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/Resampler.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"

namespace quillmere {

SpeechAudio::SpeechAudio(const std::filesystem::path& file) {
    try {
        reader_ = AudioFileReader::open(file);
        resampler_ = std::make_unique<Resampler>(reader_->processingFormat());
    } catch (const std::exception& error) {
        throw EngineError(EngineError::Kind::audio, file.filename().string() + ": " + error.what());
    }
    const auto rate = reader_->processingFormat().sampleRate;
    duration_ = rate > 0 ? static_cast<double>(reader_->length()) / rate : 0;
}

// Defined here because the header only forward-declares the reader and resampler, and unique_ptr
// needs complete types to delete them.
SpeechAudio::~SpeechAudio() = default;

std::vector<float> SpeechAudio::read(std::int64_t frames) {
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    const double ratio = reader_->processingFormat().sampleRate / sampleRate;
    // Sized in source frames to yield about 65536 output samples: 48 kHz gives ratio 3 and 196608
    // frames.
    AudioBuffer buffer(reader_->processingFormat(),
                       std::max<std::int64_t>(4096, static_cast<std::int64_t>(65536 * ratio)));
    // A block may convert to more than was wanted; the surplus stays in pending_ for the next
    // call.
    while (!ended_ && pending_.size() < wanted) {
        try {
            reader_->read(buffer);
        } catch (const std::exception& error) {
            throw EngineError(EngineError::Kind::audio, error.what());
        }
        if (buffer.frameLength() == 0) {
            ended_ = true;
            break;
        }
        if (auto converted = resampler_->convert(buffer)) {
            const float* samples = converted->channel(0);
            pending_.insert(pending_.end(), samples, samples + converted->frameLength());
        }
    }
    const auto n = std::min(wanted, pending_.size());
    std::vector<float> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::vector<float> SpeechAudio::readAll() {
    std::vector<float> all;
    while (true) {
        // One minute, 960000 samples; read() comes back short only at the end, so an empty piece
        // means finished.
        auto piece = read(static_cast<std::int64_t>(sampleRate) * 60);
        if (piece.empty())
            return all;
        all.insert(all.end(), piece.begin(), piece.end());
    }
}

std::vector<std::int16_t> SpeechAudio::pcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    // Scaling by 32767 keeps both extremes in range: 1.0 gives 32767, -1.0 gives -32767.
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] =
            static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

}  // namespace quillmere
