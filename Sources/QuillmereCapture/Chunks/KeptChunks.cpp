#include "QuillmereCapture/Chunks/KeptChunks.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Files/Mp4Fragments.hpp"
#include "QuillmereCore/Records/ChunkFacts.hpp"
#include "QuillmereCore/System/DiagnosticLog.hpp"
#include "QuillmereCore/System/ErrorText.hpp"

namespace quillmere::KeptChunks {
namespace {

namespace fs = std::filesystem;

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

/// Writes `contents` whole into a new file beside `path`, flushes it and renames it over `path`,
/// so that a reader never sees part of a record. Throws `fs::filesystem_error`.
void writeWhole(const fs::path& path, const std::string& contents) {
    const fs::path part(path.string() + ".part");
    const auto fail = [&](int error) {
        ::unlink(part.c_str());
        throw fs::filesystem_error("cannot keep the chunk's record", path,
                                   std::error_code(error, std::generic_category()));
    };
    const int fd =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        fail(errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            fail(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    if (::close(fd) != 0)
        fail(errno);
    if (::rename(part.c_str(), path.c_str()) != 0)
        fail(errno);
}

std::optional<FinishedChunk> readRecord(const fs::path& record) {
    try {
        std::ifstream in(record);
        const auto facts = nlohmann::json::parse(in);
        if (!facts.is_object())
            return std::nullopt;
        // A fact that is not a number (a value that could not be written, such as NaN, is
        // written as null) reads as one that cannot be true, to be measured from the audio.
        const auto fact = [&](const char* key) {
            const auto found = facts.find(key);
            return found != facts.end() && found->is_number()
                       ? found->get<double>()
                       : std::numeric_limits<double>::quiet_NaN();
        };
        FinishedChunk chunk;
        chunk.url = chunkOfRecord(record);
        chunk.startedAt = Date(fact("startedAt"));
        chunk.duration = fact("duration");
        chunk.peak = fact("peak");
        chunk.micPeak = chunk.peak;
        return chunk;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

/// Whether a chunk file that does not read held sound: a fragment, or the sound box of the
/// usual form. A file cut off in its header holds none.
bool holdsSound(const fs::path& file, const Mp4Fragments::Mended& mended) {
    if (mended.holdsFragments)
        return true;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find("mdat") != std::string::npos || bytes.find("moof") != std::string::npos;
}

/// Moves a chunk file of which nothing reads into the damaged folder, with a line saying so.
bool keepUnreadable(const fs::path& file, const fs::path& damagedFolder) {
    std::error_code error;
    fs::create_directories(damagedFolder, error);
    const fs::path kept = damagedFolder / file.filename();
    fs::rename(file, kept, error);
    if (error)
        return false;
    std::ofstream(fs::path(kept.string() + ".txt"))
        << "この録音ファイルからは音を読めませんでした（" << fs::file_size(kept, error)
        << " バイト）。消さずに残しています\n";
    DiagnosticLog::write("音を読めない録音ファイルを残しました（" + file.filename().string() +
                         "）");
    return true;
}

}  // namespace

fs::path recordOf(const fs::path& chunk) { return fs::path(chunk.string() + recordSuffix.data()); }

bool isRecord(const fs::path& path) { return endsWith(path.filename().string(), recordSuffix); }

fs::path chunkOfRecord(const fs::path& record) {
    const std::string name = record.string();
    return fs::path(name.substr(0, name.size() - recordSuffix.size()));
}

fs::path keptNameOf(const FinishedChunk& chunk) {
    const auto whole = [](double value) { return std::to_string(std::llround(value * 1000)); };
    std::string name = chunk.url.stem().string();
    name += nameMark;
    name += whole(chunk.startedAt.secondsSince1970) + "_" + whole(chunk.duration) + "_";
    name += std::to_string(std::llround(chunk.peak * 1'000'000));
    name += chunk.url.extension().string();
    return chunk.url.parent_path() / name;
}

std::optional<FinishedChunk> factsInName(const fs::path& chunk) {
    const std::string stem = chunk.stem().string();
    const auto mark = stem.rfind(nameMark);
    if (mark == std::string::npos || chunk.extension().empty())
        return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stem).substr(mark + nameMark.size());
    for (auto cut = rest.find('_'); cut != std::string_view::npos; cut = rest.find('_')) {
        fields.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    fields.push_back(rest);
    if (fields.size() != 3)
        return std::nullopt;
    const auto start = wholeNumber(fields[0]);
    const auto duration = wholeNumber(fields[1]);
    const auto peak = wholeNumber(fields[2]);
    if (!start || !duration || !peak)
        return std::nullopt;
    FinishedChunk facts;
    facts.url = chunk;
    facts.startedAt = Date(static_cast<double>(*start) / 1000);
    facts.duration = static_cast<double>(*duration) / 1000;
    facts.peak = static_cast<double>(*peak) / 1e6;
    facts.micPeak = facts.peak;
    return facts;
}

std::optional<fs::path> keep(const FinishedChunk& chunk) {
    if (!isFile(chunk.url))
        return std::nullopt;
    const nlohmann::json record = {{"startedAt", chunk.startedAt.secondsSince1970},
                                   {"duration", chunk.duration},
                                   {"peak", chunk.peak}};
    try {
        writeWhole(recordOf(chunk.url), record.dump());
        return chunk.url;
    } catch (const std::exception&) {
        // The disk that refused the chunk refuses the record as well: the name keeps it.
    }
    const fs::path named = keptNameOf(chunk);
    std::error_code error;
    fs::rename(chunk.url, named, error);
    if (error)
        return std::nullopt;
    return named;
}

std::optional<FinishedChunk> readLeftover(const fs::path& file) {
    FinishedChunk chunk;
    chunk.url = file;
    try {
        auto reader = AudioFileReader::open(file);
        const AudioFormat format = reader->processingFormat();
        if (format.sampleRate <= 0 || format.channelCount <= 0)
            return std::nullopt;
        AudioBuffer buffer(format, 16384);
        std::int64_t frames = 0;
        for (reader->read(buffer); buffer.frameLength() > 0; reader->read(buffer)) {
            frames += buffer.frameLength();
            // Chunks are one channel of mixed sound, as the writer measures them.
            chunk.peak = std::max(chunk.peak, static_cast<double>(peakOf(buffer)));
        }
        if (frames == 0)
            return std::nullopt;
        // A decoded peak may overshoot full scale by the codec's ringing; the level stops there.
        chunk.peak = std::min(chunk.peak, 1.0);
        chunk.duration = static_cast<double>(frames) / format.sampleRate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A chunk file says in its header when it began; a file without that was last written
    // when its last sample was.
    if (const auto start = Mp4Fragments::startOf(file)) {
        chunk.startedAt = *start;
        chunk.micPeak = chunk.peak;
        return chunk;
    }
    std::error_code timeError;
    const auto written = fs::last_write_time(file, timeError);
    const double end =
        timeError
            ? Date::now().secondsSince1970
            : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::file_clock::to_sys(written).time_since_epoch())
                                      .count()) /
                  1000;
    chunk.startedAt = Date(end - chunk.duration);
    chunk.micPeak = chunk.peak;
    return chunk;
}

namespace {

/// A kept chunk with its facts judged: names and records are files anyone can damage, so a fact
/// that cannot be true is measured again from the audio. None when the audio cannot tell it
/// either: the chunk then stays kept aside, and `line` says why.
std::optional<FinishedChunk> judged(FinishedChunk chunk, std::string& line) {
    const auto problem = ChunkFacts::problem(chunk.startedAt, chunk.duration, chunk.peak);
    if (!problem)
        return chunk;
    const std::string name = chunk.url.filename().string();
    const auto measured = readLeftover(chunk.url);
    if (measured) {
        if (!ChunkFacts::plausibleDuration(chunk.duration))
            chunk.duration = measured->duration;
        if (!ChunkFacts::plausibleStart(chunk.startedAt))
            chunk.startedAt = measured->startedAt;
        if (!ChunkFacts::plausiblePeak(chunk.peak))
            chunk.peak = measured->peak;
        chunk.micPeak = chunk.peak;
        if (!ChunkFacts::problem(chunk.startedAt, chunk.duration, chunk.peak)) {
            DiagnosticLog::write("残した塊の記録を音から測り直しました（" + name + "）: " +
                                 *problem);
            return chunk;
        }
    }
    line = *problem + "。音からも測れないため、残しておきます（" + name + "）";
    DiagnosticLog::write(line);
    return std::nullopt;
}

/// Offers one chunk to `take`; a refusal is counted and kept as `keepRefused` says.
template <class KeepRefused>
void offer(const FinishedChunk& chunk, const std::function<void(const FinishedChunk&)>& take,
           SweepResult& result, KeepRefused keepRefused) {
    try {
        take(chunk);
        ++result.taken;
    } catch (const std::exception& error) {
        ++result.kept;
        result.lastError = errorText::of(error);
        keepRefused();
    }
}

SweepResult retryKept(const fs::path& folder, const std::function<void(const FinishedChunk&)>& take,
                      std::vector<fs::path>* unreadableRecords) {
    SweepResult result;
    std::vector<fs::path> records;
    std::vector<fs::path> named;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (isRecord(path))
            records.push_back(path);
        else if (factsInName(path) && isFile(path))
            named.push_back(path);
    }
    const auto keptAside = [&](const std::string& line) {
        ++result.kept;
        result.lastError = line;
    };
    for (const auto& path : named) {
        std::string line;
        if (const auto chunk = judged(*factsInName(path), line))
            offer(*chunk, take, result, [] {});
        else
            keptAside(line);
    }
    for (const auto& record : records) {
        if (!isFile(chunkOfRecord(record))) {
            removeQuietly(record);
            continue;
        }
        const auto chunk = readRecord(record);
        if (!chunk) {
            if (unreadableRecords)
                unreadableRecords->push_back(record);
            else
                ++result.kept;
            continue;
        }
        std::string line;
        const auto facts = judged(*chunk, line);
        if (!facts) {
            keptAside(line);
            continue;
        }
        offer(*facts, take, result, [] {});
        if (!isFile(chunk->url))
            removeQuietly(record);
    }
    return result;
}

}  // namespace

std::optional<std::string> clearedText(const SweepResult& result) {
    if (result.cleared == 0)
        return std::nullopt;
    return "前回の録音が途中で止まり、音の残っていない録音ファイル " +
           std::to_string(result.cleared) + " 個を片付けました";
}

std::optional<std::string> summaryText(const SweepResult& result) {
    const auto seconds = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return std::string(text);
    };
    const std::string folder = result.damagedFolder ? result.damagedFolder->string() : "";
    std::vector<std::string> parts;
    if (result.damaged > 0)
        parts.push_back("前回の録音ファイル " + std::to_string(result.damaged) +
                        " 個に傷んだ所がありました。読めた " + seconds(result.secondsKept) +
                        " 秒は録音として残し、読めなかった所（約 " +
                        seconds(result.secondsUnread) + " 秒）は元のファイルのまま " + folder +
                        " に取っておきました");
    if (result.unreadable > 0)
        parts.push_back("前回の録音ファイル " + std::to_string(result.unreadable) +
                        " 個は音を読めませんでした。消さずに " + folder + " に取っておきました");
    if (auto cleared = clearedText(result))
        parts.push_back(std::move(*cleared));
    if (parts.empty())
        return std::nullopt;
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : "。") + part;
    return text;
}

bool retry(const fs::path& folder, const std::function<void(const FinishedChunk&)>& take) {
    return retryKept(folder, take, nullptr).kept > 0;
}

SweepResult sweep(const fs::path& folder, const std::function<void(const FinishedChunk&)>& take) {
    std::vector<fs::path> unreadable;
    SweepResult result = retryKept(folder, take, &unreadable);
    // A record that cannot be read says nothing; its chunk is judged by what it holds.
    for (const auto& record : unreadable)
        removeQuietly(record);

    std::vector<fs::path> remains;
    const fs::path damagedFolder = Mp4Fragments::damagedFolderOf(folder / "chunk.m4a");
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (isRecord(path) || factsInName(path) || isFile(recordOf(path)) || path == damagedFolder)
            continue;  // still kept
        remains.push_back(path);
    }
    // Every chunk is offered before anything goes, so what is cleared is only what is left.
    std::vector<fs::path> unusable;
    for (const auto& path : remains) {
        std::optional<FinishedChunk> leftover;
        const bool chunkFile = isFile(path) && path.extension() == ".m4a";
        Mp4Fragments::Mended mended;
        if (chunkFile) {
            // A chunk cut off while it was recorded reads up to its last whole fragment, and a
            // damaged one all but what the damage touched; the usual form of that is what is
            // handed on. Without room for it (a full disk) the chunk stays as it is for a later
            // start: its torn end would not read as audio.
            try {
                mended = Mp4Fragments::mend(path);
            } catch (const std::exception& error) {
                ++result.kept;
                result.lastError = errorText::of(error);
                continue;
            }
            leftover = readLeftover(path);
        }
        if (mended.setAside) {
            ++result.damaged;
            result.secondsUnread += mended.secondsUnread;
            if (leftover)
                result.secondsKept += leftover->duration;
            result.damagedFolder = damagedFolder;
            DiagnosticLog::write("傷んだ録音ファイルを読めた所まで残しました（" +
                                 path.filename().string() + "）: " + mended.damage);
        }
        if (!leftover) {
            if (chunkFile && holdsSound(path, mended)) {
                // Nothing of it reads here, but it held sound: it is kept, never deleted.
                if (keepUnreadable(path, damagedFolder)) {
                    ++result.unreadable;
                    result.damagedFolder = damagedFolder;
                } else {
                    ++result.kept;
                }
                continue;
            }
            if (chunkFile)
                ++result.cleared;
            unusable.push_back(path);
            continue;
        }
        offer(*leftover, take, result, [&] { keep(*leftover); });
    }
    for (const auto& path : unusable)
        removeQuietly(path);

    bool anyKept = false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        anyKept = true;
    if (!anyKept)
        removeQuietly(folder);
    return result;
}

}  // namespace quillmere::KeptChunks
