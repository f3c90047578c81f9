#include "QuillmereRecorder/RecorderModel.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuillmereCapture/AudioBuffer.hpp"
#include "QuillmereCapture/AudioFileReader.hpp"
#include "QuillmereCapture/CaptureError.hpp"
#include "QuillmereTransfer/AtomicFile.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

/// A chunk that could not enter the outbox stays in the working folder with this file beside it,
/// which keeps the metadata its queuing needs.
constexpr std::string_view keptSuffix = ".pending.json";

fs::path keptRecordOf(const fs::path& chunk) {
    return fs::path(chunk.string() + keptSuffix.data());
}

bool isKeptRecord(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > keptSuffix.size() &&
           name.compare(name.size() - keptSuffix.size(), keptSuffix.size(), keptSuffix) == 0;
}

fs::path chunkOf(const fs::path& record) {
    const std::string name = record.string();
    return fs::path(name.substr(0, name.size() - keptSuffix.size()));
}

/// A chunk whose record cannot be written either (a full disk takes both) carries its metadata
/// in its own name instead: a rename needs no new space. "<id>.kept_<start ms>_<duration
/// ms>_<peak in millionths>.<ext>".
constexpr std::string_view keptMark = ".kept_";

struct NamedMeta {
    Date startedAt;
    double duration = 0;
    double peak = 0;
};

fs::path keptNameOf(const FinishedChunk& chunk) {
    const auto whole = [](double value) { return std::to_string(std::llround(value * 1000)); };
    std::string name = chunk.url.stem().string();
    name += keptMark;
    name += whole(chunk.startedAt.secondsSince1970) + "_" + whole(chunk.duration) + "_";
    name += std::to_string(std::llround(chunk.peak * 1'000'000));
    name += chunk.url.extension().string();
    return chunk.url.parent_path() / name;
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<NamedMeta> namedMetaOf(const fs::path& chunk) {
    const std::string stem = chunk.stem().string();
    const auto mark = stem.rfind(keptMark);
    if (mark == std::string::npos || chunk.extension().empty())
        return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stem).substr(mark + keptMark.size());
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
    return NamedMeta{Date(static_cast<double>(*start) / 1000),
                     static_cast<double>(*duration) / 1000, static_cast<double>(*peak) / 1e6};
}

}  // namespace

void RecorderModel::startRecording() {
    if (!recorder_ || state_ == State::recording)
        return;
    setRecordError(std::nullopt);
    const std::uint64_t generation = ++startGeneration_;
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    std::shared_ptr<MainExecutor> main = environment_.main;
    auto answer = [weak, main, generation](bool granted) {
        main->post([weak, generation, granted] {
            if (auto self = weak.lock())
                self->continueStart(generation, granted);
        });
    };
    if (recorder_->hasTestInput()) {
        answer(true);
        return;
    }
    switch (environment_.micAuthorization()) {
    case Environment::MicAuthorization::notDetermined:
        environment_.requestMic(answer);
        break;
    case Environment::MicAuthorization::authorized:
        answer(true);
        break;
    case Environment::MicAuthorization::denied:
    case Environment::MicAuthorization::restricted:
        answer(false);
        break;
    }
}

void RecorderModel::continueStart(std::uint64_t generation, bool granted) {
    // A pause (or another start) since this start was asked for overtakes it.
    if (generation != startGeneration_ || !recorder_)
        return;
    if (!recorder_->hasTestInput()) {
        setMicDenied(!granted);
        if (!granted) {
            setState(State::stopped);
            return;
        }
    }
    try {
        recorder_->start();
    } catch (const std::exception& error) {
        setState(State::stopped);
        setRecordError("録音を始められません: " + describeError(error));
        return;
    }
    setState(State::recording);
    putSetting(pausedKey, std::nullopt);
}

void RecorderModel::pause() {
    ++startGeneration_;
    if (recorder_)
        recorder_->stop();
    setState(State::paused);
    setMicSilent(false);
    putSetting(pausedKey, std::string("1"));
}

void RecorderModel::giveConsent() {
    setConsentGiven(true);
    putSetting(consentKey, std::string("1"));
    startRecording();
    onMain([](RecorderModel& self) { self.refreshNotificationPermission(true); });
}

void RecorderModel::setSystemAudio(bool on) {
    setIncludeSystemAudio(on);
    putSetting(systemAudioKey, std::string(on ? "1" : "0"));
    setSystemAudioError(std::nullopt);
    if (!recorder_)
        return;
    try {
        recorder_->setSystemAudio(on);
    } catch (const std::exception& error) {
        setSystemAudioError("このコンピュータから出る音を取れません: " + describeError(error));
    }
}

void RecorderModel::setLaunchAtLogin(bool on) {
    try {
        environment_.setLoginItem(on);
    } catch (const std::exception& error) {
        setNotice("ログイン時の起動を変えられません: " + describeError(error));
    }
    bool enabled = false;
    try {
        enabled = environment_.loginItemEnabled();
    } catch (const std::exception&) {
        // Unknown counts as not registered.
    }
    setLaunchAtLoginValue(enabled);
}

void RecorderModel::handle(const Recorder::Event& event) {
    switch (event.kind) {
    case Recorder::Event::Kind::micSilent:
        setMicSilent(event.silent);
        break;
    case Recorder::Event::Kind::failed:
        setRecordError(event.text);
        break;
    case Recorder::Event::Kind::systemFailed:
        setSystemAudioError(event.text);
        break;
    case Recorder::Event::Kind::inputEnded:
        setNotice(std::string("試験用の音声を流し終えました"));
        break;
    }
}

void RecorderModel::keepChunk(const FinishedChunk& chunk) {
    std::error_code ec;
    if (!fs::is_regular_file(chunk.url, ec))
        return;
    const nlohmann::json record = {{"startedAt", chunk.startedAt.secondsSince1970},
                                   {"duration", chunk.duration},
                                   {"peak", chunk.peak}};
    try {
        writeFileAtomically(keptRecordOf(chunk.url), record.dump());
        return;
    } catch (const std::exception&) {
        // The disk that refused the outbox refuses the record as well: the name keeps it.
    }
    std::error_code ignored;
    fs::rename(chunk.url, keptNameOf(chunk), ignored);
}

bool RecorderModel::rescueLeftover(const fs::path& file, ChunkOutbox& outbox) {
    FinishedChunk chunk;
    chunk.url = file;
    try {
        auto reader = AudioFileReader::open(file);
        const AudioFormat format = reader->processingFormat();
        if (format.sampleRate <= 0 || format.channelCount <= 0)
            return false;
        AudioBuffer buffer(format, 16384);
        std::int64_t frames = 0;
        for (reader->read(buffer); buffer.frameLength() > 0; reader->read(buffer)) {
            frames += buffer.frameLength();
            // Chunks are one channel of mixed sound, as the writer measures them.
            chunk.peak = std::max(chunk.peak, static_cast<double>(peakOf(buffer)));
        }
        if (frames == 0)
            return false;
        chunk.duration = static_cast<double>(frames) / format.sampleRate;
    } catch (const std::exception&) {
        return false;
    }
    // The file was last written when its last sample was.
    std::error_code timeError;
    const auto written = fs::last_write_time(file, timeError);
    const double end =
        timeError ? Date::now().secondsSince1970
                  : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::file_clock::to_sys(written)
                                                .time_since_epoch())
                                            .count()) /
                        1000;
    chunk.startedAt = Date(end - chunk.duration);
    chunk.micPeak = chunk.peak;
    try {
        outbox.enqueue(file, chunk.startedAt, chunk.duration, chunk.peak, "");
    } catch (const std::exception&) {
        keepChunk(chunk);
    }
    return true;
}

bool RecorderModel::retryKeptChunks(const fs::path& folder, ChunkOutbox& outbox) {
    bool stillKept = false;
    std::vector<fs::path> records;
    std::error_code ec;
    std::vector<fs::path> named;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (isKeptRecord(it->path()))
            records.push_back(it->path());
        else if (namedMetaOf(it->path()) && it->is_regular_file(kind))
            named.push_back(it->path());
    }
    for (const auto& chunk : named) {
        const NamedMeta meta = *namedMetaOf(chunk);
        try {
            outbox.enqueue(chunk, meta.startedAt, meta.duration, meta.peak, "");
        } catch (const std::exception&) {
            stillKept = true;
        }
    }
    for (const auto& record : records) {
        const fs::path chunk = chunkOf(record);
        std::error_code exists;
        if (!fs::is_regular_file(chunk, exists)) {
            std::error_code ignored;
            fs::remove(record, ignored);
            continue;
        }
        try {
            std::ifstream in(record);
            const auto meta = nlohmann::json::parse(in);
            outbox.enqueue(chunk, Date(meta.at("startedAt").get<double>()),
                           meta.at("duration").get<double>(), meta.at("peak").get<double>(), "");
            std::error_code ignored;
            fs::remove(record, ignored);
        } catch (const std::exception&) {
            // Still not queued (or its record cannot be read yet): it waits for the next try.
            stillKept = true;
        }
    }
    return stillKept;
}

void RecorderModel::retryKeptChunks() {
    if (sender_)
        retryKeptChunks(recordingFolder(), *sender_->outbox);
}

void RecorderModel::clearRecordingFolder() {
    if (!ownsRecordingFolder())
        return;
    const fs::path folder = recordingFolder();
    bool kept = false;
    std::vector<fs::path> remains;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        std::error_code exists;
        const bool isKept = isKeptRecord(path) || namedMetaOf(path) ||
                            fs::is_regular_file(keptRecordOf(path), exists);
        if (isKept)
            kept = true;
        else
            remains.push_back(path);
    }
    for (const auto& path : remains) {
        std::error_code kind;
        if (sender_ && fs::is_regular_file(fs::symlink_status(path, kind)) &&
            path.extension() == ".m4a" && rescueLeftover(path, *sender_->outbox)) {
            std::error_code exists;
            // Still there: kept beside its record, or under its kept name.
            if (fs::exists(path, exists) || fs::exists(keptRecordOf(path), exists))
                kept = true;
            continue;
        }
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    if (!kept) {
        // A rescued chunk the outbox refused may have taken its kept name.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (namedMetaOf(it->path()))
                kept = true;
    }
    if (!kept) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

}  // namespace quillmere
