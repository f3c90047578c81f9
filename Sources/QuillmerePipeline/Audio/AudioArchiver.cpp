/*
 * Re-encodes a recording in a streaming loop: read a block, bring it to one channel at the target
 * rate, append it to the encoder. The named conversions differ in their settings alone. Storing as
 * Opus wraps the conversion in a fixed order of steps, so that the stored path is switched after
 * the new file is complete and the old file goes last.
 */
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"

#include <stdexcept>
#include <system_error>

#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Audio/MonoConverter.hpp"

namespace quillmere {

namespace {
constexpr std::int64_t inputBlock = 32768;

// The error_code overload does not throw for a file that cannot be removed, so in a catch block
// the original error is the one that passes up.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}
}  // namespace

AudioArchiver::Settings AudioArchiver::opusSettings() { return {"opus", sampleRate, 1, bitRate, std::nullopt}; }

AudioArchiver::Settings AudioArchiver::aacSettings() { return {"aac ", 16000.0, 1, 32000, std::nullopt}; }

void AudioArchiver::convert(const std::filesystem::path& input, const std::filesystem::path& output,
                            const Settings& settings) {
    const auto reader = AudioFileReader::open(input);
    const AudioFormat& in = reader->processingFormat();
    // Comes after opening the input: when that fails, an existing output file is left alone.
    removeQuietly(output);
    try {
        // Declared inside the try block, so the writer is destroyed before the handler removes its
        // file.
        FFmpegAudioFileWriter file(output, settings);
        const AudioFormat out{settings.sampleRate, settings.channelCount};
        MonoConverter converter(in, settings.sampleRate,
                                in.description() + " → " + out.description());
        AudioBuffer block = withBuffers([&] { return AudioBuffer(in, inputBlock); });
        for (;;) {
            reader->read(block);
            // An empty block marks the end of the input.
            if (block.frameLength() == 0)
                break;
            if (const auto converted = converter.convert(block))
                file.append(*converted);
        }
        // The converter may hold back sound between blocks; without this the end of the recording
        // would be missing.
        if (const auto rest = converter.flush())
            file.append(*rest);
        file.close();
    } catch (...) {
        removeQuietly(output);
        throw;
    }
}

void AudioArchiver::convertToOpus(const std::filesystem::path& input,
                                  const std::filesystem::path& output) {
    convert(input, output, opusSettings());
}

void AudioArchiver::convertToAAC(const std::filesystem::path& input,
                                 const std::filesystem::path& output) {
    convert(input, output, aacSettings());
}

std::string AudioArchiver::opusPath(const std::string& audioPath) {
    const std::size_t slash = audioPath.rfind('/');
    const std::size_t dot = audioPath.rfind('.');
    // The dot must belong to the file name and not begin it. In "2026.03/abc" the dot precedes the
    // slash, and in "03/.abc" it directly follows it, so both just get the new extension appended.
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    // The result differs from the given path even for "abc.opus.caf", which becomes
    // "abc.opus.opus.caf". storeAsOpus needs this, as it deletes the old file after writing the
    // new one.
    return (hasExtension ? audioPath.substr(0, dot) : audioPath) + opusExtension;
}

std::string AudioArchiver::storeAsOpus(Store& store, std::int64_t recordingID,
                                       const std::string& audioPath) {
    const std::string newPath = opusPath(audioPath);
    const auto oldFile = store.paths.audioURL(audioPath);
    const auto newFile = store.paths.audioURL(newPath);
    if (!oldFile || !newFile)
        throw std::invalid_argument("音声の場所が正しくありません: " + audioPath);
    convertToOpus(*oldFile, *newFile);
    try {
        store.updateAudio(recordingID, newPath, std::string(opusFormat));
    } catch (...) {
        // The stored path still names the old file: the new one would be referenced by nothing.
        removeQuietly(*newFile);
        throw;
    }
    // Must stay after updateAudio: until that succeeds, the stored path refers to this file.
    removeQuietly(*oldFile);
    return newPath;
}

}  // namespace quillmere
