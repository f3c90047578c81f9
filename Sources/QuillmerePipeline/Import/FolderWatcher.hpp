#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"

namespace quillmere {

class Store;

/// Watches one folder and imports (source kind `watch`) every audio file that settles in it or
/// in its subfolders: a file is imported on the first scan that finds its size equal to the size
/// seen by the previous scan and its last change more than 5 seconds old. A file whose import
/// failed is tried again only once its modification time changes; one that was imported is
/// skipped by its path while its recording exists. Hidden entries, the contents of hidden
/// folders and symbolic links (never followed) are skipped.
///
/// The watcher's calls run one at a time on its own queue; each returns when done there. While
/// a folder is watched, a loop thread of its own scans at once and then every 10 seconds (its
/// sleeper's wait). Nothing is stored on disk: the sizes and the failed files live as long as
/// the watcher.
///
///     auto watcher = FolderWatcher::create(store, [&] { pipeline.wake(); });
///     watcher->watch(settings.watchFolder);   // empty stops watching
class FolderWatcher {
public:
    /// The time a scan compares modification times with.
    using Clock = std::function<Date()>;
    /// Waits `seconds` or until the token asks to stop, whichever comes first.
    using Sleeper = std::function<void(double seconds, std::stop_token stop)>;

    static constexpr double interval = 10;
    static constexpr double quietSeconds = 5;

    /// No folder, no loop; `onImported` is called (on the watcher's queue) after each scan that
    /// imported at least one file. Without a sleeper the loop really waits.
    static std::shared_ptr<FolderWatcher> create(std::shared_ptr<Store> store,
                                                 std::function<void()> onImported,
                                                 Clock clock = &Date::now, Sleeper sleeper = {});
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;
    /// Ends the loop; returns once its thread has ended (unless it is the calling thread).
    ~FolderWatcher();

    /// Ends the running loop and forgets the sizes seen (the failed files stay); an empty path
    /// then leaves the watcher idle, any other starts a new loop over that folder.
    void watch(const std::string& path);
    /// Ends the running loop; the folder and both tables stay.
    void stop();
    /// One pass over the folder; nothing without a folder.
    void scan();

    std::optional<std::filesystem::path> folder();
    bool isWatching();

private:
    struct Loop {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    FolderWatcher(std::shared_ptr<Store> store, std::function<void()> onImported, Clock clock,
                  Sleeper sleeper);
    void scanHere();
    void endLoop();
    static void run(std::weak_ptr<FolderWatcher> watcher, std::stop_token stop, Sleeper sleeper);

    std::shared_ptr<Store> store_;
    Importer importer_;
    std::function<void()> onImported_;
    Clock clock_;
    Sleeper sleeper_;
    std::weak_ptr<FolderWatcher> self_;
    std::optional<Loop> task_;
    std::vector<Loop> ended_;
    std::optional<std::filesystem::path> folder_;
    std::map<std::string, std::int64_t> lastSizes_;
    std::set<std::string> rejected_;
    SerialQueue queue_;
};

}  // namespace quillmere
