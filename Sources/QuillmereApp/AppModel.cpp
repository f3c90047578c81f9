/*
 * Completes the environment, runs the start-up and keeps the state that windows observe. Start-up
 * ends in one of three states, which later code tells apart by `store_`, `pipeline_` and
 * `writeRefusal_`: a writable library with a pipeline, a read-only library without one, or no
 * library and a `startupError_`. Settings travel from the stored table into `settings_` and back
 * through `saveSettings`, which then applies them to the services. Posted work reaches the model
 * through `onMain`, and the setters store a new value before they announce it.
 */
#include "QuillmereApp/AppModel.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "QuillmereApp/Views/SpeakerBar.hpp"
#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/SQL/DiskProblem.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Import/FolderWatcher.hpp"
#include "QuillmerePipeline/Pipeline/TemporaryFolder.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"

namespace quillmere {

/// The defaults of the receiving, local recording and login-item members (next to them).
void completeReceivingEnvironment(AppEnvironment& environment);
/// Fills in the import members of the environment left empty (AppModelImports.cpp).
void completeImportEnvironment(AppEnvironment& environment);

namespace {

// A row without a key is skipped; one without a value counts as an empty text, so its key still
// appears as stored.
std::map<std::string, std::string> readSettingsTable(Store& store) {
    std::map<std::string, std::string> values;
    for (const auto& row : store.db.query("SELECT key, value FROM settings")) {
        if (auto key = row.string("key"))
            values[*key] = row.string("value").value_or("");
    }
    return values;
}

// Only empty members are filled, so a function the caller supplied stays. This runs in the
// constructor because `start` calls several of them unchecked. `main` gets no default here.
void completeEnvironment(AppEnvironment& environment) {
    if (!environment.background)
        environment.background = [](std::function<void()> work) {
            // Nobody joins this thread, so the work must own what it uses or hold it weakly, as
            // `inBackground` does with the model.
            std::thread(std::move(work)).detach();
        };
    if (!environment.after)
        environment.after = [](double seconds, std::function<void()> work) {
            // Negative delays become 0 and the rest is rounded to whole milliseconds: 0.0126
            // seconds gives 13.
            auto ms = static_cast<int>(std::lround(std::max(0.0, seconds) * 1000));
            // With the application object as context, the work runs on that object's thread and is
            // dropped if the object is destroyed first.
            QTimer::singleShot(ms, QCoreApplication::instance(), std::move(work));
        };
    if (!environment.clock)
        environment.clock = &Date::now;
    if (!environment.paths)
        environment.paths = &AppPaths::default_;
    if (!environment.openStore)
        environment.openStore = [](const AppPaths& paths) {
            return std::make_shared<Store>(paths, false);
        };
    if (!environment.openReadOnlyStore)
        environment.openReadOnlyStore = [](const AppPaths& paths) {
            return std::make_shared<Store>(paths, true);
        };
    if (!environment.makePipeline)
        environment.makePipeline = [](std::shared_ptr<Store> store) {
            return std::make_shared<PipelineAdapter>(std::move(store));
        };
    if (!environment.readSettings)
        environment.readSettings = readSettingsTable;
    if (!environment.writeSettings)
        environment.writeSettings = [](Store& store, const AppSettings& settings) {
            store.saveSettings(settings);
        };
    auto& models = environment.models;
    if (!models.download)
        models.download = [](const AppPaths& paths, const std::string& variant,
                             const std::function<void(double)>& progress) {
            ModelStore::downloadWhisper(paths, variant, progress);
        };
    if (!models.remove)
        models.remove = [](const AppPaths& paths, const std::string& variant) {
            ModelStore::deleteWhisper(paths, variant);
        };
    if (!models.isInstalled)
        models.isInstalled = [](const AppPaths& paths, const std::string& variant) {
            return ModelStore::isInstalled(paths, variant);
        };
    if (!models.installedVariant)
        models.installedVariant = &ModelStore::installedWhisperVariant;
    if (!models.speakerModelsInstalled)
        models.speakerModelsInstalled = &ModelStore::speakerModelsInstalled;
    completeReceivingEnvironment(environment);
    completeImportEnvironment(environment);
}

}  // namespace

std::shared_ptr<AppModel> AppModel::create(Environment environment) {
    // Construction and start-up are separate steps because `start` uses `shared_from_this` and
    // `weak_from_this`, which work only once a shared pointer owns the model. The constructor is
    // private, so `make_shared` cannot reach it.
    std::shared_ptr<AppModel> model(new AppModel(std::move(environment)));
    model->start();
    return model;
}

AppModel::AppModel(Environment environment) : environment_(std::move(environment)) {
    completeEnvironment(environment_);
}

AppModel::~AppModel() {
    // Joined here while every member still exists. The `jthread` would also join in its own
    // destructor, but by then the import members declared after it would be gone.
    if (listener_.joinable()) {
        listener_.request_stop();
        listener_.join();
    }
}

void AppModel::start() {
    updater_ = std::make_unique<AppUpdater>(environment_.main, environment_.afterOnBootClock);
    settings_ = AppSettings();
    launchAtLogin_ = environment_.loginItemEnabled && environment_.loginItemEnabled();

    auto paths = environment_.paths();
    try {
        store_ = environment_.openStore(paths);
    } catch (const std::exception& error) {
        // Leaves either a read-only `store_` with `writeRefusal_`, or no store and a
        // `startupError_`; the code below relies on exactly these outcomes.
        openReadOnly(paths, error);
    }
    if (store_) {
        // From here on the store's own paths count; they may differ from those the environment
        // gave.
        paths_ = store_->paths;
        if (!writeRefusal_) {
            // At every start, before this process can write there, whatever the receiving
            // settings: what lies in the folder now was left by a process that was killed (a
            // stitched span, an upload's copy). Skipped while another holder of the library's
            // lock is alive.
            TemporaryFolder::clear(paths_);
            pipeline_ = environment_.makePipeline(store_);
        }
        try {
            settings_ = AppSettings::decoded(environment_.readSettings(*store_));
        } catch (const std::exception&) {
            // The defaults serve this run; the next save reads the table again first.
            settingsUnread_ = true;
        }
    } else {
        paths_ = paths;
    }

    // Made even without a store, and before the first `notice`, which writes to the browser
    // unchecked.
    browser_ = std::make_unique<ConversationBrowser>(store_, environment_.browser);
    if (writeRefusal_) {
        // Said once as news, and kept as long as the library stays so.
        notice(*writeRefusal_ + "（閲覧と検索だけできます）");
        browser_->setStandingNotice("読み取り専用: " + *writeRefusal_ +
                                    "（閲覧と検索だけできます）");
    }
    ProblemReporter::Options reporterOptions;
    reporterOptions.receiveDiagnostics = environment_.receiveDiagnostics;
    // Needs `paths_`, which both branches above have settled by now, so reports have a folder even
    // when no library opened.
    reporter_ = std::make_unique<ProblemReporter>("Quillmere", paths_.root / "reports",
                                                  environment_.main, reporterOptions);

    if (store_ && pipeline_) {
        // Finished chunks and watched-folder imports wake the pipeline straight from the thread
        // that reports them: the wake-up touches nothing of the model.
        std::weak_ptr<PipelineService> pipeline = pipeline_;
        // The pipeline is held weakly, so these callbacks do not keep it alive and a wake-up that
        // comes after its end does nothing.
        auto wake = [pipeline] {
            if (auto strong = pipeline.lock())
                strong->kick();
        };
        // With services off, neither the watcher nor the recording exists, even though the store
        // and the pipeline do; users of both must check for null.
        if (environment_.services)
            watcher_ = FolderWatcher::create(store_, wake);
        if (environment_.services && environment_.makeRecording)
            recording_ = environment_.makeRecording(store_, wake);
    }

    watchMenuIcon();
    browser_->setService(std::static_pointer_cast<ConversationService>(shared_from_this()));
    browser_->setSpeakerBar(SpeakerBar::builder(weak_from_this()));

    // The lists are filled from the library before `listenPipeline` is called, and the first
    // wake-up is posted only after that.
    reloadAll();
    if (pipeline_) {
        listenPipeline();
        if (environment_.services)
            onMain([](AppModel& self) { self.wakePipeline(); });
    }
    applyServices();
}

void AppModel::openReadOnly(const AppPaths& paths, const std::exception& error) {
    // Example: a read-only disk that holds a library gives `notWritable` and is opened for
    // reading; the same disk without a database file has nothing to show and ends in
    // `startupError_`. Any other problem, such as a full disk, skips the second attempt.
    const auto problem = DiskProblem::of(error, paths.root);
    std::error_code ignored;
    // The overload with an error code returns false on failure instead of throwing, so an
    // unreachable file counts as no library.
    if (problem && problem->kind == DiskProblem::Kind::notWritable &&
        std::filesystem::is_regular_file(paths.database(), ignored)) {
        try {
            store_ = environment_.openReadOnlyStore(paths);
            // Set only after the read-only open succeeded, so a present `writeRefusal_` implies a
            // store. `saveSettings` and the notices in `start` build on this.
            writeRefusal_ = problem->description();
            return;
        } catch (const std::exception& readError) {
            // The second failure is the one reported, since it is what keeps the library from
            // being read.
            startupError_ = errorText::of(readError);
            return;
        }
    }
    // The file system's own words are English and name no folder the user knows.
    startupError_ = problem ? problem->description() : errorText::of(error);
}

bool AppModel::refusesWrites() {
    // Absent also when no library opened, so false does not mean that there is a store; callers
    // check that separately.
    if (!writeRefusal_)
        return false;
    notice(*writeRefusal_);
    return true;
}

void AppModel::onMain(std::function<void(AppModel&)> work) {
    // The task holds the model weakly while it waits and strongly only while it runs. Posting
    // therefore does not extend the model's life, and work for a model already gone is dropped.
    std::weak_ptr<AppModel> weak = weak_from_this();
    environment_.main->post([weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void AppModel::wakePipeline() {
    if (pipeline_)
        pipeline_->kick();
}

void AppModel::notice(const std::string& text) { browser_->setNotice(text); }

void AppModel::raiseDetailRevision() {
    browser_->setDetailRevision(browser_->detailRevision() + 1);
}

void AppModel::reloadAll() {
    if (!store_)
        return;
    // Each read has its own handler, so one failing query does not keep the others or the browser
    // from reloading. Jobs fall back to an empty list and the trash count to 0.
    try {
        setJobs(store_->recentRecordings(jobsLimit));
    } catch (const std::exception&) {
        setJobs({});
    }
    try {
        setTrashCount(static_cast<std::int64_t>(store_->trashedConversations().size()));
    } catch (const std::exception&) {
        setTrashCount(0);
    }
    // Unlike the two above, a failed read keeps the last known count.
    try {
        setFailedCount(store_->failedRecordingCount());
    } catch (const std::exception&) {
    }
    browser_->reload();
}

std::optional<AppSettings> AppModel::settingsToWrite(std::string& error) {
    // The usual case: the table was read at start-up, so `settings_` is complete and can be
    // written as it is.
    if (!settingsUnread_)
        return settings_;
    std::map<std::string, std::string> stored;
    try {
        stored = environment_.readSettings(*store_);
    } catch (const std::exception& failure) {
        // The flag stays set, so nothing is written now and the next save tries the read again.
        error = errorText::of(failure);
        return std::nullopt;
    }
    // Members still at their defaults take the stored values; what the user changed this run
    // wins.
    auto merged = stored;
    // The two lists are compared by position, so `encoded` must give the same keys in the same
    // order whatever the values are.
    auto defaults = AppSettings().encoded();
    auto current = settings_.encoded();
    for (std::size_t i = 0; i < current.size(); ++i) {
        // Say the default is 1 and the table holds 5: a member still at 1 keeps the stored 5, one
        // changed to 3 writes 3. A key that the table lacks takes the current value in either
        // case, so the result covers every key.
        if (current[i].second != defaults[i].second || !stored.contains(current[i].first))
            merged[current[i].first] = current[i].second;
    }
    // Cleared before the write is tried: `saveSettings` takes the merged values into `settings_`
    // first, so later saves need no second merge even if this write fails.
    settingsUnread_ = false;
    return AppSettings::decoded(merged);
}

void AppModel::saveSettings() {
    // The store is tested first because the branch reads from it; `refusesWrites` also shows the
    // reason, so no further notice is needed here.
    if (store_ && refusesWrites()) {
        // Nothing a library that cannot be written holds changes: the field the user changed
        // shows the stored value again rather than one that lasts until the next start.
        try {
            setSettings(AppSettings::decoded(environment_.readSettings(*store_)));
        } catch (const std::exception&) {
            // Unreadable settings stay as this run has them.
        }
    } else if (store_) {
        std::string error;
        auto toWrite = settingsToWrite(error);
        if (toWrite) {
            // Set before the write, so the merged values are in force for this run even when
            // storing them fails.
            setSettings(*toWrite);
            try {
                environment_.writeSettings(*store_, settings_);
            } catch (const std::exception& failure) {
                error = errorText::of(failure);
            }
        }
        // Covers both failures, the repeated read and the write; at most one of them can have
        // happened, since a failed read skips the write.
        if (!error.empty())
            notice("設定を保存できませんでした: " + error);
    }
    // Reached on every path, also without a store or after a failed save.
    applyServices();
}

void AppModel::applyServices() {
    if (!environment_.services)
        return;
    applyWatchFolder();
    applyReceive();
    applyAutoVoiceMemos();
}

void AppModel::applyWatchFolder() {
    // The folder is copied at the call, so the task watches the folder of this save even if the
    // settings change before it runs. Without a watcher it does nothing.
    onMain([folder = settings_.watchFolder](AppModel& self) {
        if (self.watcher_)
            self.watcher_->watch(folder);
    });
}

// Observed fields.

void AppModel::setSettings(AppSettings value) {
    // The order matters in all these setters: an equal value returns without a signal, and a new
    // one is stored before `emit`, because directly connected slots run inside it and read the
    // getter.
    if (value == settings_)
        return;
    settings_ = std::move(value);
    emit settingsChanged();
}

void AppModel::editSettings(const std::function<void(AppSettings&)>& edit) {
    // The edit works on the live object, so no old value is left to compare with and the signal is
    // sent even if nothing changed. Storing and applying the result still takes `saveSettings`.
    edit(settings_);
    emit settingsChanged();
}

void AppModel::setSettingsPage(std::optional<SettingsPage> page) {
    // No page is a value too: going from none to `general` is announced, none to none is not.
    if (page == settingsPage_)
        return;
    settingsPage_ = page;
    emit settingsPageChanged();
}

void AppModel::setTrashCount(std::int64_t count) {
    if (count == trashCount_)
        return;
    trashCount_ = count;
    emit trashCountChanged();
}

void AppModel::setPeople(std::vector<Person> value) {
    // The whole list is compared, so a change inside one entry counts even when the number of
    // people stays the same.
    if (value == people_)
        return;
    people_ = std::move(value);
    emit peopleChanged();
}

void AppModel::setJobs(std::vector<Recording> value) {
    // Compares up to `jobsLimit` recordings in order, so a reload that finds the same rows stays
    // silent, while the same rows in another order are announced.
    if (value == jobs_)
        return;
    jobs_ = std::move(value);
    emit jobsChanged();
}

void AppModel::setUnfinishedCount(std::int64_t value) {
    if (value == unfinishedCount_)
        return;
    unfinishedCount_ = value;
    emit unfinishedCountChanged();
}

void AppModel::setFailedCount(std::int64_t value) {
    if (value == failedCount_)
        return;
    failedCount_ = value;
    emit failedCountChanged();
}

void AppModel::setIsProcessing(bool value) {
    if (value == isProcessing_)
        return;
    isProcessing_ = value;
    emit isProcessingChanged();
}

void AppModel::setVoiceBundles(std::vector<VoiceBundle> value) {
    if (value == voiceBundles_)
        return;
    voiceBundles_ = std::move(value);
    emit voiceBundlesChanged();
}

void AppModel::setLoadingVoices(bool value) {
    if (value == loadingVoices_)
        return;
    loadingVoices_ = value;
    emit loadingVoicesChanged();
}

void AppModel::setHiddenVoiceCount(std::int64_t value) {
    if (value == hiddenVoiceCount_)
        return;
    hiddenVoiceCount_ = value;
    emit hiddenVoiceCountChanged();
}

void AppModel::setSpeakersMissing(std::int64_t value) {
    if (value == speakersMissing_)
        return;
    speakersMissing_ = value;
    emit speakersMissingChanged();
}

void AppModel::setSpeakerModelInstalled(bool value) {
    if (value == speakerModelInstalled_)
        return;
    speakerModelInstalled_ = value;
    emit speakerModelInstalledChanged();
}

void AppModel::setPreparingSpeakerModels(bool value) {
    if (value == preparingSpeakerModels_)
        return;
    preparingSpeakerModels_ = value;
    emit preparingSpeakerModelsChanged();
}

void AppModel::setSampleToken(UUID value) {
    if (value == sampleToken_)
        return;
    sampleToken_ = value;
    emit sampleTokenChanged();
}

void AppModel::setEngineSpeeds(std::map<std::string, double> value) {
    // The speeds are compared exactly: 1.50 to 1.51 is a change, and a map holding a NaN never
    // equals itself, so it would be announced on every call.
    if (value == engineSpeeds_)
        return;
    engineSpeeds_ = std::move(value);
    emit engineSpeedsChanged();
}

}  // namespace quillmere
