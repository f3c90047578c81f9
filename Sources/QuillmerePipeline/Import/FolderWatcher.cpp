/*
 * Imports audio files from a folder once they have stopped changing, by comparing each scan with
 * the one before. `watch` starts a thread that repeats scan and wait in `run`; `scanHere` walks
 * the tree and hands settled files to the importer. The folder, the size and failure tables and
 * the list of loops are shared state, touched on the serial queue once the watcher is built,
 * except in the destructor. The thread holds the watcher weakly while it waits, so a running loop
 * doesn't keep it alive.
 */
#include "QuillmerePipeline/Import/FolderWatcher.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "QuillmereCore/Store/AppSettings.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/FileEntries.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {
// The predicate is always false, so the wait ends only by timeout or by a stop request, which the
// stop-token overload turns into a wake-up.
void realSleep(double seconds, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}
}  // namespace

std::shared_ptr<FolderWatcher> FolderWatcher::create(std::shared_ptr<Store> store,
                                                     std::function<void()> onImported, Clock clock,
                                                     Sleeper sleeper) {
    std::shared_ptr<FolderWatcher> watcher(new FolderWatcher(
        std::move(store), std::move(onImported), std::move(clock), std::move(sleeper)));
    // The loop threads need a weak reference, which can exist only once a shared pointer owns the
    // object.
    watcher->self_ = watcher;
    return watcher;
}

FolderWatcher::FolderWatcher(std::shared_ptr<Store> store, std::function<void()> onImported,
                             Clock clock, Sleeper sleeper)
    : store_(std::move(store)), importer_(store_), onImported_(std::move(onImported)),
      clock_(clock ? std::move(clock) : Clock(&Date::now)),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(&realSleep)),
      queue_("app.quillmere.folderwatcher") {}

FolderWatcher::~FolderWatcher() {
    if (task_)
        ended_.push_back(std::move(*task_));
    for (Loop& loop : ended_) {
        loop.thread.request_stop();
        // The loop's last hold on the watcher can end on its own thread.
        if (loop.thread.get_id() == std::this_thread::get_id())
            loop.thread.detach();
        else if (loop.thread.joinable())
            loop.thread.join();
    }
}

// The strong reference lasts for one pass and is gone before the sleep, so the last outside owner
// can destroy the watcher meanwhile. The sleeper is a copy for the same reason.
void FolderWatcher::run(std::weak_ptr<FolderWatcher> watcher, std::stop_token stop,
                        Sleeper sleeper) {
    while (!stop.stop_requested()) {
        if (auto self = watcher.lock())
            self->queue_.sync([&] {
                // A loop ended while this pass waited for the queue scans nothing.
                if (!stop.stop_requested())
                    self->scanHere();
            });
        sleeper(interval, stop);
    }
}

// Must run on the queue. A loop that is still finishing stays in `ended_` until a later call or
// the destructor joins it.
void FolderWatcher::endLoop() {
    if (!task_)
        return;
    // The loop may be waiting for this queue right now, so it is told to end, not waited for.
    task_->thread.request_stop();
    ended_.push_back(std::move(*task_));
    // A moved-from optional still holds a value, so without this `isWatching` would stay true.
    task_.reset();
    std::erase_if(ended_, [](Loop& loop) {
        if (!*loop.finished)
            return false;
        loop.thread.join();
        return true;
    });
}

void FolderWatcher::watch(const std::string& path) {
    queue_.sync([&] {
        endLoop();
        lastSizes_.clear();
        if (path.empty()) {
            folder_.reset();
            return;
        }
        folder_ = fs::path(path);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        task_ =
            Loop{std::jthread([weak = self_, sleeper = sleeper_, finished](std::stop_token stop) {
                     run(weak, stop, sleeper);
                     *finished = true;
                 }),
                 finished};
    });
}

void FolderWatcher::stop() {
    queue_.sync([&] { endLoop(); });
}

void FolderWatcher::scan() {
    queue_.sync([&] { scanHere(); });
}

std::optional<fs::path> FolderWatcher::folder() {
    return queue_.sync([&] { return folder_; });
}

bool FolderWatcher::isWatching() {
    return queue_.sync([&] { return task_.has_value(); });
}

void FolderWatcher::scanHere() {
    if (!folder_)
        return;
    std::error_code ec;
    fs::recursive_directory_iterator it(*folder_, fs::directory_options::skip_permission_denied,
                                        ec);
    if (ec)
        return;
    AppSettings settings;
    try {
        settings = store_->loadSettings();
    } catch (...) {
        settings = AppSettings();
    }
    // A trailing slash leaves the file name empty: "/a/rec/" gives "rec" through its parent, as
    // "/a/rec" does directly.
    const std::string source = folder_->filename().empty()
                                   ? folder_->parent_path().filename().string()
                                   : folder_->filename().string();
    const Date now = clock_();

    bool imported = false;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::path& url = it->path();
        if (isHiddenEntry(url)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!Importer::isAudio(url))
            continue;
        const auto props = regularFileEntry(url);
        if (!props)
            continue;
        const std::string path = url.string();
        // The modification time is part of the key, so a rewritten file gets a new key and another
        // try.
        const std::string key = path + "|" + numbers::formatShortest(props->modified);
        if (rejected_.count(key))
            continue;
        try {
            // Uses the absolute path because the importer stores that form as the recording's
            // original path.
            if (store_->hasRecording(std::string_view(fs::absolute(url).string())))
                continue;
        } catch (...) {
            continue;
        }
        const auto seen = lastSizes_.find(path);
        // A file seen for the first time has no entry and waits for the next scan. With 1000 bytes
        // in both scans, a change 12 seconds ago passes; one exactly 5 seconds ago doesn't.
        if (seen != lastSizes_.end() && seen->second == props->size &&
            now.since(Date(props->modified)) > quietSeconds) {
            try {
                importer_.importFile(url, source, SourceKind::watch, settings);
                imported = true;
            } catch (...) {
                rejected_.insert(key);
            }
        }
        // Stored after the comparison; otherwise each size would match itself on first sight.
        lastSizes_[path] = props->size;
    }
    if (imported && onImported_)
        onImported_();
}

}  // namespace quillmere
