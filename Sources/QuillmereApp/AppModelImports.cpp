/*
 * Chosen files, folders and voice memos are turned into batches of audio files that are imported
 * one batch at a time. importFiles expands the paths and queues a batch, runNextImport works
 * through it in the background, and finishImport reports the result before the next batch starts.
 * importRunning_ guards that queue, while voiceMemoBusy_ keeps automatic voice memo passes from
 * overlapping. The automatic pass reschedules itself until its shared stop flag is set.
 * completeImportEnvironment has to fill the environment's empty hooks before these methods call
 * them.
 */
#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <QString>
#include <QStringList>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/BootTimer.hpp"
#include "QuillmereApp/VoiceMemosFolder.hpp"
#include "QuillmereCore/SQL/DiskProblem.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr const char* fileSource = "ファイル";
constexpr const char* voiceMemoSource = "ボイスメモ";

bool isHidden(const fs::path& path) {
    const auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

/// Depth first, names in byte order inside each folder, so that a folder imports in the same
/// order every time. Symbolic links to folders are not followed (a loop would never end).
void collectAudio(const fs::path& folder, std::vector<fs::path>& into) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return;
    std::vector<fs::directory_entry> items;
    // After an error the iterator equals the end, so the walk stops there and the entries read so
    // far are still used.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        items.push_back(*it);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& item : items) {
        if (isHidden(item.path()))
            continue;
        std::error_code kindError;
        // A link to a folder fails both tests and is skipped, while a link to an audio file passes
        // the second one and is taken.
        if (item.is_directory(kindError) && !item.is_symlink(kindError))
            collectAudio(item.path(), into);
        else if (!item.is_directory(kindError) && Importer::isAudio(item.path()))
            into.push_back(item.path());
    }
}

/// The file's modification time; absent when it cannot be read.
std::optional<Date> modifiedAt(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // Whole seconds and nanoseconds are joined into fractional seconds: 100 s and 500000000 ns
    // give 100.5.
    return Date(static_cast<double>(info.st_mtim.tv_sec) +
                static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

using Failure = AppModel::ImportFailure;

Failure describe(const std::exception& error, const fs::path& root) {
    // The disk test comes first, so an import error caused by the disk is reported as a disk
    // problem. The third value marks it as such: importNotice lists it first and finishImport puts
    // the file name in front of it.
    if (const auto problem = DiskProblem::of(error, root))
        return {problem->description(), problem->description(), true};
    if (const auto* importError = dynamic_cast<const ImportError*>(&error)) {
        // The first string is the full text, shown when one file failed this way; the second is
        // the short reason by which importNotice groups several.
        switch (importError->kind()) {
        case ImportError::Kind::unsupported:
            return {error.what(), "対応していない形式です"};
        case ImportError::Kind::unreadable:
            return {error.what(), "音声として読めません"};
        case ImportError::Kind::duplicate:
            return {error.what(), "取り込み済みです"};
        case ImportError::Kind::changed:
            return {error.what(), "取り込み中にファイルが変わりました"};
        }
    }
    return {errorText::of(error), errorText::of(error)};
}

/// "N件を取り込みました", then the failures counted by reason, a full or unwritable disk first
/// and said once however many files it stopped; a reason only one file has keeps its whole text.
std::string importNotice(std::size_t imported, const std::vector<Failure>& failures) {
    // Five files with two duplicates and one unsupported file give "2件を取り込みました。3件は取り込めませんでした:
    // 取り込み済みです（2件） / " followed by the unsupported file's own text.
    std::string text = std::to_string(imported) + "件を取り込みました";
    if (failures.empty())
        return text;
    struct Group {
        // Points into the caller's failures vector, which must stay unchanged while the groups are
        // in use.
        const Failure* first = nullptr;
        std::size_t count = 0;
    };
    std::vector<Group> groups;
    for (const auto& failure : failures) {
        auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& group) {
            return group.first->reason == failure.reason;
        });
        if (found == groups.end())
            groups.push_back({&failure, 1});
        else
            ++found->count;
    }
    // Stable, so within the disk and non-disk parts the reasons stay in the order they first
    // occurred.
    std::stable_partition(groups.begin(), groups.end(),
                          [](const Group& group) { return group.first->disk; });
    text += "。" + std::to_string(failures.size()) + "件は取り込めませんでした: ";
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& group = groups[i];
        text += i == 0 ? "" : " / ";
        if (group.count == 1)
            text += group.first->text;
        else
            text += group.first->reason + "（" + std::to_string(group.count) + "件）";
    }
    return text;
}

}  // namespace

/// The import panel lists the audio the importer takes.
static QString audioFilter() {
    // Built from the importer's own extension list, so the panel and Importer::isAudio draw on the
    // same class.
    QStringList patterns;
    for (const auto& extension : Importer::audioExtensions())
        patterns << QStringLiteral("*.") + QString::fromStdString(extension);
    return QStringLiteral("音声ファイル (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

void completeImportEnvironment(AppEnvironment& environment) {
    // Only hooks that are still empty are filled, so a caller can supply its own for some and get
    // the defaults for the rest.
    if (!environment.importFile)
        environment.importFile = [](const std::shared_ptr<Store>& store, const fs::path& file,
                                    const std::string& source, SourceKind kind,
                                    const AppSettings& settings) {
            Importer(store).importFile(file, source, kind, settings);
        };
    if (!environment.afterOnBootClock)
        environment.afterOnBootClock = &quillmere::afterOnBootClock;
    if (!environment.voiceMemosFolder)
        environment.voiceMemosFolder = [] { return VoiceMemosFolder::configured(); };
    // The Qt chooser is built only if one of its two functions is needed, and a supplied one is
    // kept.
    if (!environment.chooser.files || !environment.chooser.folder) {
        auto qt = FileChooser::qt(audioFilter());
        if (!environment.chooser.files)
            environment.chooser.files = qt.files;
        if (!environment.chooser.folder)
            environment.chooser.folder = qt.folder;
    }
}

std::vector<fs::path> AppModel::expand(const std::vector<fs::path>& urls) {
    std::vector<fs::path> audio;
    for (const auto& url : urls) {
        std::error_code error;
        // A path given directly is judged differently from one found inside a folder: a linked
        // folder is walked and a hidden audio file is accepted.
        if (fs::is_directory(url, error))
            collectAudio(url, audio);
        else if (Importer::isAudio(url))
            audio.push_back(url);
    }
    return audio;
}

void AppModel::importFiles(const std::vector<fs::path>& urls, SourceKind sourceKind,
                           const std::string& source, bool quiet,
                           std::function<void(std::vector<fs::path>)> done) {
    // Called for its effect alone; the guard below does the stopping. A quiet batch is turned away
    // without this call.
    if (writeRefusal_ && !quiet)
        refusesWrites();
    if (!store_ || writeRefusal_ || !pipeline_) {
        // Every early return still calls done with an empty list, because importVoiceMemos relies
        // on it to clear voiceMemoBusy_.
        if (done)
            done({});
        return;
    }
    auto files = expand(urls);
    if (files.empty()) {
        if (!quiet)
            notice("音声ファイルが見つかりません");
        if (done)
            done({});
        return;
    }
    // The settings are taken now: a change made while the import waits or runs does not reach it.
    importQueue_.push_back(
        {std::move(files), sourceKind, source, quiet, settings_, std::move(done)});
    runNextImport();
}

void AppModel::runNextImport() {
    // Called after each enqueue and after each finished batch, so it has to do nothing while a
    // batch runs or the queue is empty.
    if (importRunning_ || importQueue_.empty())
        return;
    importRunning_ = true;
    // Shared because both the background work and the completion function need the batch after it
    // has left the queue.
    auto batch = std::make_shared<ImportBatch>(std::move(importQueue_.front()));
    importQueue_.pop_front();

    using Failures = std::vector<std::pair<fs::path, Failure>>;
    auto importFile = environment_.importFile;
    auto store = store_;
    inBackground<Failures>(
        [importFile, store, batch]() {
            Failures failures;
            for (const auto& file : batch->files) {
                try {
                    // Each file has its own try block, so one refusal does not stop the rest, and
                    // a file adds at most one failure.
                    importFile(store, file, batch->source, batch->sourceKind, batch->settings);
                } catch (const std::exception& error) {
                    failures.emplace_back(file, describe(error, store->paths.root));
                } catch (...) {
                    failures.emplace_back(file, Failure{"不明なエラー", "不明なエラー"});
                }
            }
            return failures;
        },
        [batch](AppModel& self, Failures failures) {
            // importRunning_ stays true until finishImport returns, so an import started from the
            // batch's done callback is only queued. Clearing it earlier would let that import
            // start before this batch has been fully reported.
            self.finishImport(*batch, failures);
            self.importRunning_ = false;
            self.runNextImport();
        });
}

void AppModel::finishImport(const ImportBatch& batch,
                            const std::vector<std::pair<fs::path, Failure>>& failures) {
    // Cannot wrap below zero, as failures never outnumber files: 3 files with 1 failure leave 2.
    const auto imported = batch.files.size() - failures.size();
    // A quiet batch speaks up only if it imported something; its failures are then counted in the
    // same notice.
    if (!(batch.quiet && imported == 0)) {
        std::vector<Failure> reasons;
        for (const auto& failure : failures)
            reasons.push_back(failure.second);
        notice(importNotice(imported, reasons));
    }
    // The notice line passes; the import window keeps each refused file with its reason until
    // the user has read it.
    if (!batch.quiet && !failures.empty()) {
        for (const auto& [file, failure] : failures)
            refusedImports_.push_back(failure.disk ? file.filename().string() + ": " + failure.text
                                                   : failure.text);
        // Drops the oldest entries from the front, leaving the newest refusedImportsKept.
        if (refusedImports_.size() > refusedImportsKept)
            refusedImports_.erase(refusedImports_.begin(),
                                  refusedImports_.end() -
                                      static_cast<std::ptrdiff_t>(refusedImportsKept));
        emit refusedImportsChanged();
    }
    // Runs before the reload, and failed paths go back whole so that the caller can remember them.
    if (batch.done) {
        std::vector<fs::path> failed;
        for (const auto& failure : failures)
            failed.push_back(failure.first);
        batch.done(std::move(failed));
    }
    reloadAll();
    wakePipeline();
}

void AppModel::dismissRefusedImports() {
    if (refusedImports_.empty())
        return;
    refusedImports_.clear();
    emit refusedImportsChanged();
}

std::optional<fs::path> AppModel::voiceMemosFolder() const {
    return environment_.voiceMemosFolder();
}

void AppModel::importVoiceMemos(bool auto_) {
    if (!store_)
        return;
    // An automatic pass is turned away silently; one the user asked for goes through
    // refusesWrites.
    if (writeRefusal_) {
        if (!auto_)
            refusesWrites();
        return;
    }
    // An automatic pass gives way to a voice memo batch still queued or running, while a manual
    // request goes ahead.
    if (auto_ && voiceMemoBusy_)
        return;

    const auto folder = voiceMemosFolder();
    struct Item {
        fs::path path;
        std::optional<Date> modified;
    };
    std::vector<Item> items;
    // Stays clear if there is no folder, which is why the check after the loop tests both. Unlike
    // collectAudio, an error partway through abandons the whole listing.
    std::error_code error;
    if (folder) {
        fs::directory_iterator entries(*folder, error);
        for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error))
            items.push_back({it->path(), modifiedAt(it->path())});
    }
    if (!folder || error) {
        setVoiceMemosUnreadable(true);
        const auto access = folder ? VoiceMemosFolder::accessForError(error.value())
                                   : VoiceMemosFolder::Access::missing;
        // A manual request reports the problem each time. Automatic passes report it once, until
        // applyAutoVoiceMemos starts a new loop and resets the flag.
        if (!auto_ || !voiceMemoAccessWarned_)
            notice(VoiceMemosFolder::unreadableNotice(access, folder));
        if (auto_)
            voiceMemoAccessWarned_ = true;
        return;
    }
    setVoiceMemosUnreadable(false);
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.path.filename() < b.path.filename(); });

    const Date now = environment_.clock();
    std::vector<fs::path> taken;
    for (const auto& item : items) {
        if (!Importer::isAudio(item.path))
            continue;
        bool imported = false;
        try {
            imported = store_->hasRecording(std::string_view(item.path.string()));
        } catch (const std::exception&) {
            // Counted as not yet imported: the importer's own duplicate check still holds.
        }
        if (imported)
            continue;
        // These two filters hold back automatic passes only, so a manual request retries a memo
        // that failed before and takes one that was just written.
        if (auto_) {
            if (voiceMemoFailed_.contains(item.path.string()))
                continue;
            // A memo changed less than voiceMemoSettleSeconds ago waits for a later pass, as it
            // may still be being written. One whose time cannot be read is not held back.
            if (item.modified && now.since(*item.modified) < voiceMemoSettleSeconds)
                continue;
        }
        taken.push_back(item.path);
    }
    if (taken.empty()) {
        if (!auto_)
            notice("新しいボイスメモはありません");
        return;
    }

    // Must be set before importFiles, which may call done before it returns; set afterwards, the
    // flag would stay true and block later automatic passes.
    voiceMemoBusy_ = true;
    std::weak_ptr<AppModel> weak = weak_from_this();
    importFiles(taken, SourceKind::voicememo, voiceMemoSource, auto_,
                [weak](std::vector<fs::path> failed) {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    // Remembered by path so that automatic passes do not try the same failing memo
                    // again at each interval.
                    for (const auto& path : failed)
                        self->voiceMemoFailed_.insert(path.string());
                    self->voiceMemoBusy_ = false;
                });
}

void AppModel::applyAutoVoiceMemos() {
    if (settings_.autoVoiceMemos && store_) {
        // A loop is already running, so calling this again after an unrelated settings change does
        // not start a second one.
        if (voiceMemoLoop_)
            return;
        voiceMemoAccessWarned_ = false;
        // Each loop owns its flag. Switching off and on again leaves the old timer holding a flag
        // set to true, so it ends while the new loop runs on its own.
        voiceMemoLoop_ = std::make_shared<bool>(false);
        onMain([loop = voiceMemoLoop_](AppModel& self) { self.voiceMemoPass(loop); });
        return;
    }
    // The flag is set before the pointer is dropped, because a waiting timer holds its own copy
    // and can learn of the stop only through it.
    if (voiceMemoLoop_) {
        *voiceMemoLoop_ = true;
        voiceMemoLoop_.reset();
    }
}

void AppModel::voiceMemoPass(std::shared_ptr<bool> loop) {
    // The loop may have been stopped between being posted to the main queue and running.
    if (*loop)
        return;
    importVoiceMemos(true);
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The next pass is scheduled only after this one returns. The timer holds the model weakly, so
    // a waiting pass does not keep it alive, and the chain ends once the model is gone.
    environment_.afterOnBootClock(voiceMemoInterval, [weak, loop] {
        if (*loop)
            return;
        if (auto self = weak.lock())
            self->voiceMemoPass(loop);
    });
}

void AppModel::setVoiceMemosUnreadable(bool value) {
    // Passes call this each time they look at the folder, so the signal is limited to real
    // changes.
    if (value == voiceMemosUnreadable_)
        return;
    voiceMemosUnreadable_ = value;
    emit voiceMemosUnreadableChanged();
}

void chooseFiles(AppModel& model) {
    if (!model.chooser().files)
        return;
    auto chosen = model.chooser().files("取り込む音声ファイル（またはフォルダ）を選んでください");
    // No value means nothing was chosen, and the import is not started.
    if (!chosen)
        return;
    model.importFiles(*chosen, SourceKind::file, fileSource);
}

std::optional<fs::path> chooseFolder(AppModel& model, const std::string& message) {
    if (!model.chooser().folder)
        return std::nullopt;
    return model.chooser().folder(message);
}

}  // namespace quillmere
