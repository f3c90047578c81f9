/*
 * Fills the gaps in a set of services, so that pages can call them without checking for empty
 * ones. A member that was given stays; an empty one gets a default that asks the model, the
 * engines or the system. postToMain() is the way back for answers worked out on the threads that
 * `background` starts.
 */
#include "QuillmereApp/Settings/SettingsServices.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/DiskEncryption.hpp"
#include "QuillmerePipeline/Engines/Machine.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"
#include "QuillmereUI/Widgets/CopyRow.hpp"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// On Linux this link names the running program's file. If it cannot be read the result is an empty
// path, not an exception.
fs::path ownFolder() {
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
}

}  // namespace

// Always queued, even when called on the main thread, so `work` does not run before the caller
// returns to the event loop.
void postToMain(QPointer<QObject> guard, std::function<void()> work) {
    // The application object outlives every page, so the call is never queued on an object
    // that is already gone; the guard says whether the page still is there when it runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, work = std::move(work)] {
            // Tested on the thread that runs `work`, so a page deleted on that same thread cannot
            // vanish between the test and the call.
            if (guard)
                work();
        },
        Qt::QueuedConnection);
}

// Works on a copy, and completing a completed set changes nothing. Several defaults hold a pointer
// or reference to the model, so the result must not be used after the model is gone.
SettingsServices SettingsServices::completed(AppModel& model) const {
    SettingsServices s = *this;
    AppModel* m = &model;
    if (!s.libraryName)
        s.libraryName = [m] { return m->libraryName(); };
    if (!s.renameLibrary)
        s.renameLibrary = [m](const std::string& name) { m->renameLibrary(name); };
    if (!s.launchAtLogin)
        s.launchAtLogin = [m] { return m->launchAtLogin(); };
    if (!s.setLaunchAtLogin)
        s.setLaunchAtLogin = [m](bool on) { m->setLaunchAtLogin(on); };
    if (!s.observeLaunchAtLogin)
        s.observeLaunchAtLogin = [m](QObject* receiver, std::function<void()> changed) {
            // With `receiver` as context, Qt drops the connection when that object is destroyed.
            QObject::connect(m, &AppModel::launchAtLoginChanged, receiver, std::move(changed));
        };
    // Created right away, unlike the function defaults, which do their work when called. Pages
    // that each complete a set without an engine get separate ones.
    if (!s.speech)
        s.speech = std::make_shared<SystemSpeechTranscriber>(model.paths());
    if (!s.languageModel)
        s.languageModel = [paths = model.paths()] {
            LocalLanguageModel local(paths);
            return OnDeviceSummarizer::availability(local,
                                                    LocalLanguageModel::Settings::file(paths));
        };
    if (!s.chip)
        s.chip = [] { return Machine::chip(); };
    if (!s.memoryGB)
        s.memoryGB = [] { return Machine::memoryGB(); };
    if (!s.variantInstalled)
        s.variantInstalled = [](const AppPaths& paths, const std::string& variant) {
            return ModelStore::isInstalled(paths, variant);
        };
    if (!s.variantBytes)
        s.variantBytes = [](const AppPaths& paths, const std::string& variant) {
            return ModelStore::sizeOnDisk(ModelStore::whisperFolder(paths, variant));
        };
    // Replaced as a whole, and only if both ways are empty: a fake that gives just one of them
    // keeps the other empty.
    if (!s.reveal.showItems && !s.reveal.openURL)
        s.reveal = FolderReveal::system();
    if (!s.copyText)
        s.copyText = [](const std::string& text) { copyPlainText(text); };
    // For a program at /opt/app/bin/main this gives /opt/app/Helpers/quillmere.
    if (!s.toolPath)
        s.toolPath = [] { return (ownFolder().parent_path() / "Helpers" / "quillmere"); };
    if (!s.voiceMemosFolder)
        // No folder set reads as an empty path, which the check reports as missing.
        s.voiceMemosFolder = [&model] {
            return model.voiceMemosFolder().value_or(std::filesystem::path());
        };
    // Holds a copy of the root path and not the model, so a background thread can run it without
    // touching the model.
    if (!s.diskEncrypted)
        s.diskEncrypted = [root = model.paths().root] { return DiskEncryption::isEncrypted(root); };
    // Nothing waits for the detached thread, so `work` must own whatever it uses.
    if (!s.background)
        s.background = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    return s;
}

}  // namespace quillmere
