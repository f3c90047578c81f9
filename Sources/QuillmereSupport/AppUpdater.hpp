#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "QuillmereCore/MainExecutor.hpp"
#include "QuillmereSupport/AppInfo.hpp"
#include "QuillmereSupport/UpdateFeed.hpp"

namespace quillmere {

/// Looks for new versions of the application. Debian updates its own packages, so this is only a
/// checker: it reads a signed feed (see `UpdateFeed`) whose address and public key come from the
/// information file beside the program, tells the views which version is on offer and, when asked
/// to download, keeps a copy whose SHA-256 matches the feed. Nothing is ever installed or run.
/// Without the feed address or the key in the information file every operation is inert.
/// Belongs to the main thread; checks run on a thread of their own and report back through the
/// main executor.
class AppUpdater {
public:
    struct Options {
        std::function<AppInfo()> info = [] { return AppInfo::load(AppInfo::besideProgram()); };
        /// For `QUILLMERE_UPDATE_TEST_FEED`; absent when unset.
        std::function<std::optional<std::string>(const char*)> environment = defaultEnvironment;
        /// The running version, compared with the feed's.
        std::string currentVersion;
        /// Where verified downloads are kept.
        std::filesystem::path downloads;
        /// Seconds without progress after which a request fails.
        double timeout = 60;
    };

    AppUpdater(std::shared_ptr<MainExecutor> main, Options options);
    /// The application's own version, the information file beside the program and
    /// "Quillmere/updates" in the user's cache folder.
    explicit AppUpdater(std::shared_ptr<MainExecutor> main);
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;
    ~AppUpdater();

    /// Whether the information file names a feed and a well-formed key.
    bool isAvailable() const { return configured_; }
    bool automaticallyChecks() const { return configured_ && automaticallyChecks_; }
    /// Ignored when updating is not available.
    void setAutomaticallyChecks(bool on);
    /// Whether a check can start now (available, and no check running).
    bool canCheck() const { return configured_ && !checking_; }
    /// Brings the application to the front (`onActivate`) and, when available, starts a check.
    void checkForUpdates();

    /// The version on offer; none otherwise.
    const std::optional<std::string>& updateAvailable() const { return updateAvailable_; }
    /// The verified download of the version on offer, when one was made.
    const std::optional<std::filesystem::path>& downloaded() const { return downloaded_; }
    /// The user has seen the offer: it is no longer shown.
    void dismiss() { setUpdateAvailable(std::nullopt); }

    /// Called on the main thread when `updateAvailable` changed.
    std::function<void()> onUpdateAvailableChanged;
    /// Called on the main thread when `canCheck` changed.
    std::function<void()> onCanCheckChanged;
    /// Brings the application to the front.
    std::function<void()> onActivate;

    /// Waits until the running check (if any) has finished; its result is then posted.
    void waitForCheck();

    static std::optional<std::string> defaultEnvironment(const char* name);

private:
    struct Result {
        std::optional<UpdateFeed> offer;
        std::optional<std::filesystem::path> file;
        bool failed = false;
    };
    void startCheck();
    Result check() const;
    void setUpdateAvailable(std::optional<std::string> version);

    std::shared_ptr<MainExecutor> main_;
    Options options_;
    bool configured_ = false;
    std::string feedAddress_;
    std::vector<std::uint8_t> publicKey_;
    bool automaticallyChecks_ = true;
    bool autoDownload_ = false;
    std::atomic<bool> checking_{false};
    std::optional<std::string> updateAvailable_;
    std::optional<std::filesystem::path> downloaded_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::thread worker_;
};

}  // namespace quillmere
