#include "QuillmereRecorder/FileSending.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/Chunks/FileNameDate.hpp"
#include "QuillmereCore/System/FileEntries.hpp"
#include "QuillmereCore/System/RegularFile.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/NaturalOrder.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmereSender/ChunkOutbox.hpp"

namespace quillmere {
namespace fs = std::filesystem;

namespace {

std::string lowerExtension(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty() && ext.front() == '.')
        ext.erase(0, 1);
    return text::lowercased(ext);
}

/// The audio files under `dir`, in a file browser's order of their full paths.
std::vector<fs::path> audioFilesIn(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return found;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (isHiddenEntry(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code typeError;
        if (it->is_directory(typeError))
            continue;
        if (FileSending::isAudio(it->path()))
            found.push_back(it->path());
    }
    const NaturalOrder less;
    std::stable_sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) {
        return less(a.string(), b.string());
    });
    return found;
}

/// The file's length in seconds when it can be read as audio.
std::optional<double> audioDuration(const fs::path& file) {
    try {
        const auto reader = AudioFileReader::open(file);
        const double rate = reader->processingFormat().sampleRate;
        if (rate <= 0)
            return std::nullopt;
        return static_cast<double>(reader->length()) / rate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

const std::set<std::string>& FileSending::audioExtensions() {
    static const std::set<std::string> extensions{"wav", "m4a", "mp3",  "flac", "ogg", "opus",
                                                  "oga", "aif", "aiff", "caf",  "aac"};
    return extensions;
}

bool FileSending::isAudio(const fs::path& file) {
    return audioExtensions().contains(lowerExtension(file));
}

std::vector<fs::path> FileSending::expand(const std::vector<fs::path>& chosen) {
    std::vector<fs::path> files;
    for (const auto& location : chosen) {
        std::error_code ec;
        if (fs::is_directory(location, ec)) {
            const auto inside = audioFilesIn(location);
            files.insert(files.end(), inside.begin(), inside.end());
        } else if (isAudio(location)) {
            files.push_back(location);
        }
    }
    return files;
}

EnvelopeMeta FileSending::enqueue(const fs::path& file, const std::string& device,
                                  ChunkOutbox& outbox, const fs::path& work) {
    const std::string name = file.filename().string();
    // Before the probe opens it by name: a pipe named like audio would hold it until some
    // writer came. A file that is gone or may not be read is told in the same words (the
    // system's own error text is English).
    try {
        RegularFile::check(file);
    } catch (const fs::filesystem_error&) {
        throw CaptureError::format("音声として読めません: " + name);
    }
    const std::optional<double> duration = audioDuration(file);
    const std::string ext = lowerExtension(file);

    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::file;
    meta.device = text::trim(device);
    meta.startedAt = FileNameDate::startDate(file, std::nullopt, duration.value_or(0));
    meta.seq = 0;
    meta.duration = duration;
    meta.name = name;
    meta.ext = ext;

    // The library opens every file with the same reader and refuses what it cannot; queued
    // anyway, such a file would read as sent here and never arrive as a recording there.
    if (!duration)
        throw CaptureError::format("音声として読めません: " + name);
    if (EnvelopeMeta::sendAsIs().contains(ext))
        return outbox.enqueueFile(file, meta, false);

    fs::create_directories(work);
    const fs::path temporary = work / (text::lowercased(UUID::random().string()) + ".m4a");
    try {
        convertToM4A(file, temporary);
        meta.ext = "m4a";
        EnvelopeMeta stored = outbox.enqueueFile(temporary, meta, true);
        removeQuietly(temporary);
        return stored;
    } catch (...) {
        removeQuietly(temporary);
        throw;
    }
}

void FileSending::convertToM4A(const fs::path& input, const fs::path& output) {
    AudioArchiver::convert(input, output, ChunkFormat::fileSettings());
}

}  // namespace quillmere
