/*
 * Lays timed audio files onto one 16 kHz mono timeline and encodes it. Stitching walks the parts
 * in order of start time with a single write position, filling gaps with silence and cutting
 * whatever falls outside the window or under sound already written. Places are computed in frames
 * from the window's start, not by adding up part lengths, so rounding errors do not build up. Each
 * part is decoded whole into memory, sliced and appended before the next one is opened.
 */
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"
#include "QuillmerePipeline/Audio/MonoConverter.hpp"

namespace quillmere {

namespace {
/// Frames read from a file per step.
constexpr std::int64_t readBlock = 32768;
/// The zero buffer that silence is written from: 10 seconds.
constexpr std::int64_t silenceBlock = 160000;

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// An absent block means the converter had nothing to give yet, and adds nothing. Reading channel 0
// suffices because converted blocks are mono.
void append(std::vector<float>& samples, const std::optional<AudioBuffer>& block) {
    if (!block)
        return;
    const float* data = block->channel(0);
    samples.insert(samples.end(), data, data + block->frameLength());
}
}  // namespace

const AudioFormat& AudioStitcher::format() {
    static const AudioFormat working{sampleRate, 1};
    return working;
}

ChunkFormat::FileSettings AudioStitcher::settings() { return {"aac ", sampleRate, 1, 32000, std::nullopt}; }

std::int64_t AudioStitcher::frames(double seconds) {
    // For example, 1.00005 seconds is 16000.8 frames and gives 16001.
    return static_cast<std::int64_t>(std::llround(seconds * sampleRate));
}

double AudioStitcher::stitch(std::vector<Part> parts, Date from, Date to,
                             const std::filesystem::path& output) {
    removeQuietly(output);
    try {
        FFmpegAudioFileWriter file(output, settings());
        const std::int64_t total = frames(to.since(from));
        // Stable, so of two parts with the same start the one given first is written first and
        // keeps its sound where they overlap.
        std::stable_sort(parts.begin(), parts.end(),
                         [](const Part& a, const Part& b) { return a.startedAt < b.startedAt; });

        // Frames in the output so far, which is also the window offset of the next frame. It must
        // grow with each append.
        std::int64_t written = 0;
        for (const Part& part : parts) {
            const Date s = std::max(part.startedAt, from);
            const Date e = std::min(part.startedAt.adding(part.duration), to);
            // Parts outside the window or without a duration are dropped here, before the cost of
            // decoding.
            if (!(e > s))
                continue;
            const std::int64_t target = frames(s.since(from));
            // After this step written is at least target; any excess is the overlap with earlier
            // sound.
            if (written < target) {
                writeSilence(file, target - written);
                written = target;
            }
            const AudioBuffer decoded = decode(part.url);
            // A part that overlaps the one before loses its beginning: what is written stays.
            const std::int64_t skip = frames(s.since(part.startedAt)) + (written - target);
            const std::int64_t stop =
                std::min(decoded.frameLength(), frames(e.since(part.startedAt)));
            // Suppose the window and a 10-second part start together, and a second 10-second part
            // starts at 8 seconds. Then written is 160000, target 128000 and skip 32000; with a
            // full file stop is 160000, so n is 128000 and the output reaches 18 seconds. n is
            // zero or less when earlier sound covers the part or its file ends too soon.
            const std::int64_t n = stop - skip;
            if (n > 0) {
                file.append(slice(decoded, skip, n));
                written += n;
            }
        }
        double seconds = static_cast<double>(written) / sampleRate;
        // Fills up to the window's end, also when no part was usable. For a reversed window total
        // is negative and nothing is written.
        if (written < total) {
            writeSilence(file, total - written);
            seconds = static_cast<double>(total) / sampleRate;
        }
        // Closed inside the try block, so a failure to finish the file also removes it.
        file.close();
        return std::max(seconds, 0.0);
    } catch (...) {
        removeQuietly(output);
        throw;
    }
}

AudioBuffer AudioStitcher::decode(const std::filesystem::path& url) {
    const auto reader = AudioFileReader::open(url);
    const AudioFormat& input = reader->processingFormat();
    MonoConverter converter(input, sampleRate, input.description());
    // Covers the growing sample list as well as the buffers, so running out of memory anywhere in
    // here gives the same error.
    return withBuffers([&] {
        std::vector<float> samples;
        const std::int64_t length = reader->length();
        // The largest int64 stands for an unknown length. The reserve is an estimate with some
        // slack: 480000 frames at 48000 Hz reserve 164096. A poor estimate costs reallocations,
        // not samples.
        if (length != std::numeric_limits<std::int64_t>::max() && length > 0)
            samples.reserve(static_cast<std::size_t>(
                std::floor(static_cast<double>(length) * sampleRate / input.sampleRate) + 4096));
        AudioBuffer block(input, readBlock);
        for (;;) {
            reader->read(block);
            if (block.frameLength() == 0)
                break;
            append(samples, converter.convert(block));
        }
        append(samples, converter.flush());
        return AudioBuffer::mono(samples, sampleRate);
    });
}

AudioBuffer AudioStitcher::slice(const AudioBuffer& buffer, std::int64_t from, std::int64_t count) {
    const std::int64_t first = std::clamp<std::int64_t>(from, 0, buffer.frameLength());
    // Clamped against what remains after first: from 80 with count 50 in a 100-frame buffer gives
    // 20 frames. A negative from is moved to 0 without shortening count.
    const std::int64_t n = std::clamp<std::int64_t>(count, 0, buffer.frameLength() - first);
    AudioBuffer result(buffer.format().channelCount == 1
                           ? buffer.format()
                           : AudioFormat{buffer.format().sampleRate, 1},
                       n);
    if (n > 0)
        std::copy(buffer.channel(0) + first, buffer.channel(0) + first + n, result.channel(0));
    result.setFrameLength(n);
    return result;
}

void AudioStitcher::writeSilence(AudioFileWriter& file, std::int64_t frames) {
    if (frames <= 0)
        return;
    AudioBuffer zeros = withBuffers([] { return AudioBuffer(format(), silenceBlock); });
    while (frames > 0) {
        // The one buffer is reused with a shorter length for the last step: 400000 frames go out
        // as 160000, 160000 and 80000.
        zeros.setFrameLength(std::min(silenceBlock, frames));
        file.append(zeros);
        frames -= zeros.frameLength();
    }
}

double AudioStitcher::duration(const std::filesystem::path& url) {
    const auto reader = AudioFileReader::open(url);
    // Length and rate both refer to the file's own processing format, not to the 16 kHz working
    // format.
    const double rate = reader->processingFormat().sampleRate;
    std::int64_t length = reader->length();
    if (length == std::numeric_limits<std::int64_t>::max()) {
        // The container gives no length (a raw stream): count what decodes.
        length = 0;
        AudioBuffer block(reader->processingFormat(), readBlock);
        for (reader->read(block); block.frameLength() > 0; reader->read(block))
            length += block.frameLength();
    }
    return static_cast<double>(length) / rate;
}

}  // namespace quillmere
