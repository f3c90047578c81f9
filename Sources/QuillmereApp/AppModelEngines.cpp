// Transcription engines: measurements, the engine list and its order, Whisper model downloads
// and deletions, and transcribing older conversations with an engine added later.

#include "QuillmereApp/AppModel.hpp"

#include <algorithm>
#include <exception>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"

namespace quillmere {

namespace {

// Two pieces of shared state tie these methods together: settings_.engines, the ordered list of
// engines in use, and engineSpeeds_, which refreshEngines supplies from the store and setEngine
// ranks by. A finished Whisper download selects its variant, makes sure the engine is on and
// refreshes; a deletion switches the engine off once no variant remains on disk. Slow work runs
// through inBackground on captured copies, and its result goes to a function that receives the
// model. Methods that change settings or start work first stop if refusesWrites says so.
constexpr const char* whisperID = "whisper";

}  // namespace

void AppModel::refreshEngines() {
    if (!store_)
        return;
    std::map<std::string, double> speeds;
    try {
        for (const auto& [engine, speed] : store_->engineSpeeds())
            speeds[engine] = speed.factor;
    } catch (const std::exception&) {
        // With no measurements left, setEngine ranks the whole catalogue by speedOnM1.
        speeds.clear();
    }
    setEngineSpeeds(std::move(speeds));
    for (const auto& engine : EngineInfo::all()) {
        std::int64_t missing = 0;
        try {
            missing = store_->countMissing(engine.id);
        } catch (const std::exception&) {
        }
        // A count that throws is stored as 0, so a number from an earlier refresh does not linger.
        missingCounts_[engine.id] = missing;
        emit missingCountsChanged();
    }
}

std::optional<std::string> AppModel::whisperInstalledVariant() const {
    if (!store_)
        return std::nullopt;
    const auto& models = environment_.models;
    // The chosen variant counts only while it is on disk; otherwise whichever variant the model
    // store reports is used.
    if (!settings_.whisperVariant.empty() && models.isInstalled(paths_, settings_.whisperVariant))
        return settings_.whisperVariant;
    return models.installedVariant(paths_);
}

void AppModel::setEngine(const std::string& id, bool on) {
    if (refusesWrites())
        return;
    std::vector<std::string> engines;
    // Removing the id first keeps it from appearing twice: switching on b in {a, b} gives {a},
    // then {a, b}.
    for (const auto& engine : settings_.engines) {
        if (engine != id)
            engines.push_back(engine);
    }
    if (on)
        engines.push_back(id);

    // The catalogue ranked fastest first, by this computer's measurement where there is one.
    std::vector<EngineInfo> ranking = EngineInfo::all();
    auto speed = [this](const EngineInfo& engine) {
        auto measured = engineSpeeds_.find(engine.id);
        return measured != engineSpeeds_.end() ? measured->second : engine.speedOnM1;
    };
    // A measured factor replaces the catalogue figure: an engine listed at 5 but measured at 12
    // ranks ahead of an unmeasured one listed at 8.
    std::stable_sort(ranking.begin(), ranking.end(),
                     [&](const EngineInfo& a, const EngineInfo& b) { return speed(a) > speed(b); });
    auto position = [&](const std::string& engine) {
        for (std::size_t i = 0; i < ranking.size(); ++i) {
            if (ranking[i].id == engine)
                return static_cast<int>(i);
        }
        // An id the catalogue does not know goes behind the ranked ones, and the stable sort keeps
        // several such ids in their existing order.
        return 99;
    };
    std::stable_sort(
        engines.begin(), engines.end(),
        [&](const std::string& a, const std::string& b) { return position(a) < position(b); });

    editSettings([&](AppSettings& settings) { settings.engines = std::move(engines); });
    saveSettings();
    onMain([](AppModel& self) { self.wakePipeline(); });
}

void AppModel::downloadWhisper(const std::string& variant) {
    if (!store_ || downloading_.contains(variant) || refusesWrites())
        return;
    // The number tells this download from a later one of the same variant. If job 3 has ended and
    // job 4 is running, a late report from 3 finds 4 in downloadJobs_ and is dropped.
    auto job = ++nextDownloadJob_;
    downloadJobs_[variant] = job;
    downloading_[variant] = 0;
    downloadFailures_.erase(variant);
    emit downloadingChanged();

    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    auto progress = [weak, main, variant, job](double fraction) {
        main->post([weak, variant, job, fraction] {
            auto self = weak.lock();
            // A report that arrives after its download ended must not bring the entry back.
            if (!self)
                return;
            auto running = self->downloadJobs_.find(variant);
            if (running == self->downloadJobs_.end() || running->second != job)
                return;
            self->downloading_[variant] = fraction;
            emit self->downloadingChanged();
        });
    };
    auto download = environment_.models.download;
    auto paths = paths_;
    inBackground<std::string>(
        [download, paths, variant, progress]() -> std::string {
            try {
                download(paths, variant, progress);
                // An empty string means success; a failure travels back as its text, so the
                // exception does not leave the background work.
                return {};
            } catch (const std::exception& error) {
                return failureReason(error);
            }
        },
        [variant, job](AppModel& self, std::string error) {
            // Both outcomes end here. Erasing the job number is what makes progress reports still
            // waiting on the main queue harmless.
            auto finish = [&] {
                auto running = self.downloadJobs_.find(variant);
                if (running != self.downloadJobs_.end() && running->second == job)
                    self.downloadJobs_.erase(running);
                self.downloading_.erase(variant);
                emit self.downloadingChanged();
                self.refreshEngines();
            };
            if (!error.empty()) {
                // Said beside the button that started it, and in the notice line for a
                // window that shows no such button.
                self.downloadFailures_[variant] = error;
                self.notice("モデルをダウンロードできませんでした: " + error);
                finish();
                return;
            }
            self.editSettings([&](AppSettings& settings) { settings.whisperVariant = variant; });
            // The variant is set before this choice because either branch saves: directly if
            // Whisper is already listed, or inside setEngine, which also ranks it and wakes the
            // pipeline.
            const auto& engines = self.settings_.engines;
            if (std::find(engines.begin(), engines.end(), whisperID) != engines.end())
                self.saveSettings();
            else
                self.setEngine(whisperID, true);
            self.notice("Whisper のモデルを入れました。これから取り込む会話はシステムの音声認識と "
                        "Whisper の両方で起こします");
            finish();
        });
}

void AppModel::deleteWhisper(const std::string& variant) {
    if (!store_ || refusesWrites())
        return;
    try {
        environment_.models.remove(paths_, variant);
    } catch (const std::exception&) {
        // What is left on disk decides below.
    }
    // Another installed variant keeps Whisper on, even when the deleted one was the chosen one.
    // The choice is then cleared below, and whisperInstalledVariant falls back to what is on disk.
    if (!whisperInstalledVariant())
        setEngine(whisperID, false);
    if (settings_.whisperVariant == variant) {
        editSettings([](AppSettings& settings) { settings.whisperVariant.clear(); });
        saveSettings();
    }
    refreshEngines();
}

void AppModel::backfill(const std::string& engine) {
    if (refusesWrites())
        return;
    auto pipeline = pipeline_;
    inBackground<std::int64_t>(
        [pipeline, engine]() -> std::int64_t {
            // No pipeline, like a failed backfill, yields a count of 0 for the notice.
            if (!pipeline)
                return 0;
            try {
                return pipeline->backfill(engine);
            } catch (const std::exception&) {
                return 0;
            }
        },
        [engine](AppModel& self, std::int64_t count) {
            auto info = EngineInfo::find(engine);
            self.notice(std::to_string(count) + "件の会話を " + (info ? info->name : engine) +
                        " で起こします（新しく取り込んだ会話を先に処理します）");
            self.loadJobs();
            self.refreshEngines();
        });
}

}  // namespace quillmere
