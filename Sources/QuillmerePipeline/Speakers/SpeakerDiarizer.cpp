/*
 * Runs a diarization engine over an audio file and turns its segments into speakers with turns
 * and, where one is usable, a voice print. `diarize` obtains the engine through `load`, which
 * prepares it once and shares it, groups the result with `speakers`, and then has the printer, if
 * set, replace the engine's prints. The mutex guards the shared handle and the time of the last
 * failure, not the processing itself.
 */
#include "QuillmerePipeline/Speakers/SpeakerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"

namespace quillmere {

namespace {

// An empty print fails as well, since `any_of` finds nothing in it.
bool valid(const std::vector<float>& print) {
    return std::all_of(print.begin(), print.end(), [](float v) { return std::isfinite(v); }) &&
           std::any_of(print.begin(), print.end(), [](float v) { return v != 0.0f; });
}

}  // namespace

SpeakerDiarizer::SpeakerDiarizer(AppPaths paths)
    : SpeakerDiarizer(
          std::move(paths), [] { return std::make_shared<ClassicDiarizer>(); }, &Date::now,
          voicePrinter()) {}

SpeakerDiarizer::SpeakerDiarizer(AppPaths paths, EngineFactory makeEngine, Clock clock,
                                 Printer printer)
    : paths_(std::move(paths)), makeEngine_(std::move(makeEngine)), clock_(std::move(clock)),
      printer_(std::move(printer)) {}

SpeakerDiarizer::Printer SpeakerDiarizer::voicePrinter() {
    return [](const std::filesystem::path& audio,
              const std::map<std::string, std::vector<TimeRange>>& turns) {
        return VoicePrinter().prints(audio, turns);
    };
}

std::shared_ptr<SpeakerDiarizer::Handle> SpeakerDiarizer::load() {
    // Held through the preparation, so that simultaneous callers wait and share one engine instead
    // of each preparing their own.
    std::lock_guard lock(mutex_);
    if (manager_)
        return manager_;
    // Thrown outside the `try`, so a refused attempt does not lengthen the wait: after a failure
    // at 100 s, attempts are refused until 700 s.
    if (failedAt_ && clock_().since(*failedAt_) < backOffSeconds)
        throw QuillmereError(backOffCode,
                             "話者分離のモデルを用意できなかったので、しばらく待ちます");
    try {
        auto engine = makeEngine_();
        engine->prepare(ModelStore::base(paths_));
        failedAt_.reset();
        manager_ = std::make_shared<Handle>(Handle{std::move(engine)});
        return manager_;
    } catch (...) {
        failedAt_ = clock_();
        throw;
    }
}

void SpeakerDiarizer::prepare() { load(); }

std::vector<DiarizedSpeaker> SpeakerDiarizer::diarize(const std::filesystem::path& audio,
                                                      const Progress& progress) {
    const auto handle = load();
    // The prints are read from the file again after the engine: a share of the progress is
    // kept for that.
    const double engineShare = printer_ ? 0.9 : 1.0;
    // A failure here is the engine's processing error: it leaves the back-off alone.
    const auto result = handle->manager->process(audio, [&](int done, int total) {
        // With a printer, 5 of 10 steps report 0.45. The cap of 0.99 leaves 1.0 to the end of the
        // call, and a total of zero is not divided by.
        if (total > 0 && progress)
            progress(std::min(engineShare * done / total, 0.99));
    });
    auto found = speakers(result);
    if (printer_) {
        // Every print is the printer's, never the engine's: prints of two forms would be
        // compared as if they were one.
        std::map<std::string, std::vector<TimeRange>> turns;
        for (auto& speaker : found) {
            // Cleared first, so a speaker whose print is missing or invalid ends up with none
            // instead of the engine's.
            speaker.embedding.reset();
            turns[speaker.label] = speaker.turns;
        }
        if (!turns.empty()) {
            auto prints = printer_(audio, turns);
            for (auto& speaker : found)
                if (auto it = prints.find(speaker.label); it != prints.end() && valid(it->second))
                    speaker.embedding = std::move(it->second);
        }
    }
    if (progress)
        progress(1.0);
    return found;
}

void SpeakerDiarizer::unload() {
    // Drops only this object's hold: a diarization under way keeps the engine alive through its
    // own handle, and the next `load` prepares a new one.
    std::lock_guard lock(mutex_);
    manager_.reset();
}

std::vector<DiarizedSpeaker> SpeakerDiarizer::speakers(const DiarizationEngine::Result& result) {
    std::map<std::string, std::vector<TimeRange>> turns;  // ordered by id text
    std::map<std::string, std::vector<float>> firstEmbedding;
    for (const auto& segment : result.segments) {
        // Written as a negation so that a NaN time is skipped too.
        if (!(segment.start < segment.end))
            continue;
        turns[segment.speaker].push_back(
            {static_cast<double>(segment.start), static_cast<double>(segment.end)});
        if (!firstEmbedding.contains(segment.speaker) && !segment.embedding.empty())
            firstEmbedding[segment.speaker] = segment.embedding;
    }
    std::vector<DiarizedSpeaker> speakers;
    for (auto& [id, speakerTurns] : turns) {
        // The table's entry wins even when it is invalid: the speaker then has no print, and the
        // segment's is not tried.
        std::optional<std::vector<float>> candidate;
        if (result.speakerEmbeddings && result.speakerEmbeddings->contains(id))
            candidate = result.speakerEmbeddings->at(id);
        else if (firstEmbedding.contains(id))
            candidate = firstEmbedding.at(id);
        DiarizedSpeaker speaker;
        speaker.label = id;
        if (candidate && valid(*candidate))
            speaker.embedding = std::move(*candidate);
        speaker.turns = std::move(speakerTurns);
        speakers.push_back(std::move(speaker));
    }
    return speakers;
}

}  // namespace quillmere
