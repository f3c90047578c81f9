#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereSupport/AppInfo.hpp"
#include "QuillmereSupport/UpdateFeed.hpp"

namespace quillmere {

/// Looks for new versions of the application. Debian updates its own packages, so this is only a
/// checker: it reads a signed feed (see `UpdateFeed`) whose address and public key come from the
/// information file beside the program, tells the views which version is on offer and, when asked
/// to download, keeps a copy whose SHA-256 matches the feed. Nothing is ever installed or run.
/// Without the feed address or the key in the information file every operation is inert.
/// While the automatic-check switch (kept in `Options::settingsFile`) is on, a configured updater
/// checks when it is made and again every `checkInterval` on the boot clock; an offer found so
/// is shown like one the user asked for.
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
        /// Where the automatic-check switch is kept (JSON); empty: it is not kept.
        std::filesystem::path settingsFile;
        /// Runs `work` on the main thread once `seconds` have passed on the boot clock; none:
        /// no automatic checks are planned.
        std::function<void(double seconds, std::function<void()> work)> afterOnBootClock;
    };

    /// Seconds between automatic checks: one day.
    static constexpr double checkInterval = 24 * 60 * 60;
    /// The key of the switch in the settings file.
    static constexpr const char* automaticChecksKey = "automaticallyChecks";
    /// "Quillmere/updates.json" in the user's configuration folder, shared by both applications.
    static std::filesystem::path defaultSettingsFile();

    AppUpdater(std::shared_ptr<MainExecutor> main, Options options);
    /// The application's own version, the information file beside the program,
    /// "Quillmere/updates" in the user's cache folder, `defaultSettingsFile()` and the given
    /// boot-clock timer.
    AppUpdater(std::shared_ptr<MainExecutor> main,
               std::function<void(double seconds, std::function<void()> work)> afterOnBootClock);
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;
    ~AppUpdater();

    /// Whether the information file names a feed and a well-formed key.
    bool isAvailable() const { return configured_; }
    bool automaticallyChecks() const { return configured_ && automaticallyChecks_; }
    /// Ignored when updating is not available. Kept in the settings file; turning it on plans
    /// the next check a day later, turning it off drops the planned one.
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
    /// What the check the user last started found, said where it was started: that it runs,
    /// that no newer version exists, or why it failed. None before the user asked, and once it
    /// found an offer (`updateAvailable` shows that). Automatic checks leave it alone.
    const std::optional<std::string>& checkResult() const { return checkResult_; }
    /// Called on the main thread when `checkResult` changed.
    std::function<void()> onCheckResultChanged;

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
        /// Why it failed, in the user's words.
        std::string failure;
    };
    void startCheck();
    /// Plans the next automatic check `checkInterval` from now; an earlier plan is dropped.
    void planNext();
    void saveSwitch() const;
    Result check() const;
    void setUpdateAvailable(std::optional<std::string> version);
    void setCheckResult(std::optional<std::string> text);

    std::shared_ptr<MainExecutor> main_;
    Options options_;
    bool configured_ = false;
    std::string feedAddress_;
    std::vector<std::uint8_t> publicKey_;
    bool automaticallyChecks_ = true;
    bool autoDownload_ = false;
    std::atomic<bool> checking_{false};
    /// A planned automatic check is waiting: at most one is, however often the switch is
    /// turned, since a plan cannot be taken back before it is due (a day).
    bool planned_ = false;
    std::optional<std::string> updateAvailable_;
    /// The running check was asked for by the user, who is told what it found.
    bool userCheck_ = false;
    std::optional<std::string> checkResult_;
    std::optional<std::filesystem::path> downloaded_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::thread worker_;
};

}  // namespace quillmere
