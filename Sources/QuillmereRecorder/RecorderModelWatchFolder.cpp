// The watched folder: every audio file that settles in it, or below it, is queued once.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereRecorder/FileSending.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereRecorder/WatchedFolderKeys.hpp"

namespace quillmere {

namespace {

/// The newest jobs the send-files page shows.
constexpr std::size_t keptJobs = 50;

}  // namespace

// The error of the previous folder is cleared before the restart, because the new loop scans once
// inside startWatchingFolder and may set an error of its own. An empty path is stored as no value
// rather than as an empty string, and without a sender the choice is kept in the model only.
void RecorderModel::setWatchFolder(const std::string& path) {
    setWatchFolderValue(path);
    if (sender_)
        putSetting(watchFolderKey, path.empty() ? std::nullopt : std::optional<std::string>(path));
    setWatchError(std::nullopt);
    startWatchingFolder();
}

void RecorderModel::startWatchingFolder() {
    watchTask_.reset();
    // Each loop remembers the number it was started with. If a loop holds 4 and the counter moves
    // to 5, its callbacks see the difference and end it, even when its scan is still busy on
    // another thread.
    const std::uint64_t generation = ++watchGeneration_;
    // A new loop starts its size history over, so its first scan only learns the sizes.
    settled_ = SettledFiles();
    // The counter has already moved on here, so choosing no folder ends the old loop and starts
    // none.
    if (watchFolder_.empty())
        return;
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    // The timer runs the loop again long after this method has returned, so the function lives on
    // the heap and holds a pointer to itself.
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [weak, generation, loop] {
        const auto self = weak.lock();
        if (!self || self->watchGeneration_ != generation) {
            *loop = nullptr;  // replaced or gone: end the loop and its cycle of references
            return;
        }
        // The next scan is timed only once this one reports that it is done, so two scans of one
        // loop never overlap, however long the files take.
        self->scanWatchFolder([weak, generation, loop] {
            // The folder may have changed while files were being queued. Without this second check
            // the old loop would overwrite the timer of the new one.
            const auto self = weak.lock();
            if (!self || self->watchGeneration_ != generation) {
                *loop = nullptr;
                return;
            }
            self->watchTask_ = self->environment_.bootClock->after(BootClock::watchedFolderInterval,
                                                                   self->environment_.main, [loop] {
                                                                       if (*loop)
                                                                           (*loop)();
                                                                   });
        });
    };
    (*loop)();
}

void RecorderModel::scanWatchFolder(std::function<void()> done) {
    const auto finish = [&done] {
        if (done)
            done();
    };
    if (!sender_ || watchFolder_.empty())
        return finish();
    const std::filesystem::path folder(watchFolder_);
    std::error_code error;
    // With the error code passed in, a failed lookup returns false instead of throwing, and is
    // reported like a missing folder. The loop goes on, so a folder that comes back is picked up
    // by a later scan.
    if (!std::filesystem::exists(folder, error)) {
        setWatchError("見張るフォルダが見つかりません: " + watchFolder_);
        return finish();
    }

    const auto sentList = WatchedFolderKeys::decode(setting(watchSentKey));
    const std::set<std::string> sent(sentList.begin(), sentList.end());
    const auto settledFiles = settled_.scan(
        folder, [](const std::filesystem::path& file) { return FileSending::isAudio(file); },
        environment_.clock());

    // The state of one scan, shared by its steps as they move between threads. The device, outbox
    // and work folder are taken beforehand so that the background job need not touch the model.
    struct Scan {
        std::vector<SettledFiles::File> files;
        std::set<std::string> present;  // keys of every settled file, sent or not
        std::string device;
        std::shared_ptr<ChunkOutbox> outbox;
        std::filesystem::path work;
        std::size_t next = 0;
        std::vector<std::string> added;
        std::function<void()> done;
    };
    auto scan = std::make_shared<Scan>();
    for (const auto& file : settledFiles) {
        scan->present.insert(file.key);
        // A file that failed once is passed over while its key is in the rejected set, so it is
        // not tried again at every interval.
        if (!sent.contains(file.key) && !watchRejected_.contains(file.key))
            scan->files.push_back(file);
    }
    if (scan->files.empty()) {
        setWatchError(std::nullopt);
        return finish();
    }
    scan->device = text::trim(fileDevice_);
    scan->outbox = sender_->outbox;
    scan->work = paths_.root / "tmp";
    // The finish helper refers to this same function, so it must not be used from here on.
    scan->done = std::move(done);

    // One file at a time off the main thread; the keys are stored when the whole scan is done.
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    const std::shared_ptr<MainExecutor> main = environment_.main;
    auto step = std::make_shared<std::function<void()>>();
    *step = [weak, main, scan, step] {
        const auto self = weak.lock();
        if (!self) {
            *step = nullptr;
            return;
        }
        // With two files the step runs three times: next is 0, then 1, and at 2 it equals the size
        // and the results are stored.
        if (scan->next == scan->files.size()) {
            if (!scan->added.empty()) {
                // Read again: a scan of a loop started meanwhile may have stored keys too.
                const auto stored = WatchedFolderKeys::decode(self->setting(watchSentKey));
                self->putSetting(watchSentKey, WatchedFolderKeys::encode(WatchedFolderKeys::trimmed(
                                                   stored, scan->added, scan->present)));
                self->setWatchSentCount(self->watchSentCount_ +
                                        static_cast<std::int64_t>(scan->added.size()));
                self->setWatchLastSent(self->environment_.clock());
                self->kick();
            }
            if (scan->done)
                scan->done();
            *step = nullptr;
            return;
        }
        const SettledFiles::File file = scan->files[scan->next++];
        self->environment_.background([weak, main, scan, step, file] {
            std::optional<std::string> error;
            try {
                // A failure arrives as an exception, which cannot cross to the main thread, so its
                // text is carried there instead.
                FileSending::enqueue(file.url, scan->device, *scan->outbox, scan->work);
            } catch (const std::exception& e) {
                error = errorText::of(e);
            }
            main->post([weak, scan, step, file, error] {
                const auto self = weak.lock();
                if (!self) {
                    *step = nullptr;
                    return;
                }
                const std::string name = file.url.filename().string();
                if (error) {
                    self->watchRejected_.insert(file.key);
                    self->setWatchError(name + " を送れません: " + *error);
                } else {
                    scan->added.push_back(file.key);
                    FileJob job;
                    job.id = text::lowercased(UUID::random().string());
                    job.name = name;
                    job.state = FileJob::Kind::queued;
                    // The newest job goes first: with 50 jobs listed, the new one makes 51 and the
                    // oldest drops off the end.
                    std::vector<FileJob> jobs{std::move(job)};
                    jobs.insert(jobs.end(), self->fileJobs_.begin(), self->fileJobs_.end());
                    if (jobs.size() > keptJobs)
                        jobs.resize(keptJobs);
                    self->setFileJobs(std::move(jobs));
                }
                (*step)();
            });
        });
    };
    (*step)();
}

}  // namespace quillmere
