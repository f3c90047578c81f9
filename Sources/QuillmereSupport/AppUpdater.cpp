/*
 * Checks a signed feed for a newer version on a worker thread and publishes the outcome on the
 * main thread. The constructor reads the feed address and key, and may start the first check and
 * plan the next; user requests and the timer both end in startCheck(), which lets one check run at
 * a time. check() reads just members that stay unchanged after construction, so it needs no lock,
 * and its Result travels back through the main executor. Work that can outlive the updater holds a
 * weak reference to alive_ and does nothing once that has expired.
 */
#include "QuillmereSupport/AppUpdater.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "QuillmereCore/System/Product.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereSupport/ReportAddress.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

fs::path defaultDownloads() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // A relative path is ignored, as the XDG rules for base directories ask, and the folder under
    // HOME is used.
    if (cache != nullptr && cache[0] == '/')
        return fs::path(cache) / "Quillmere" / "updates";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "Quillmere" / "updates";
}

/// A file name for the download: the last path piece of its address, kept to safe characters.
std::string fileNameOf(const std::string& url, const std::string& version) {
    // Without a slash find_last_of() gives npos, and npos + 1 is 0, so the whole text is kept. The
    // name "app%201.deb?x=1" becomes "app_201.deb".
    auto name = url.substr(url.find_last_of('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    std::string safe;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        safe += ok ? c : '_';
    }
    // A leading dot would make a hidden file or name a folder such as "..". With version 1.2,
    // ".deb" becomes "quillmere-1.2.deb" and an empty name "quillmere-1.2".
    if (safe.empty() || safe.front() == '.')
        safe = "quillmere-" + version + (safe.empty() ? "" : safe);
    return safe;
}

/// The switch kept in `file`; on when the file or the key is missing or unreadable.
bool loadSwitch(const fs::path& file) {
    if (file.empty())
        return true;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return true;
    const auto found = parsed->find(AppUpdater::automaticChecksKey);
    // A value that is not a boolean counts as on, like a missing key.
    return found == parsed->end() || !found->is_boolean() || found->get<bool>();
}

}  // namespace

fs::path AppUpdater::defaultSettingsFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return fs::path(config) / "Quillmere" / "updates.json";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/tmp") / ".config" / "Quillmere" / "updates.json";
}

std::optional<std::string> AppUpdater::defaultEnvironment(const char* name) {
    // Copied into a string because a later change of the environment may invalidate the pointer
    // from getenv().
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

AppUpdater::AppUpdater(
    std::shared_ptr<MainExecutor> main,
    std::function<void(double seconds, std::function<void()> work)> afterOnBootClock)
    : AppUpdater(std::move(main), Options{.currentVersion = std::string(Product::version),
                                          .downloads = defaultDownloads(),
                                          .settingsFile = defaultSettingsFile(),
                                          .afterOnBootClock = std::move(afterOnBootClock)}) {}

AppUpdater::AppUpdater(std::shared_ptr<MainExecutor> main, Options options)
    : main_(std::move(main)), options_(std::move(options)) {
    const auto info = options_.info();
    const auto feed = info.text(AppInfo::updateFeedKey);
    const auto key = info.text(AppInfo::updatePublicKeyKey);
    if (!feed || !key)
        return;
    // An Ed25519 public key is 32 bytes. Text that does not decode to that length leaves the
    // updater unconfigured, with no check started and no switch read.
    const auto raw = base64::decode(*key);
    if (!raw || raw->size() != 32)
        return;
    publicKey_ = *raw;
    feedAddress_ = *feed;
    configured_ = true;
    automaticallyChecks_ = loadSwitch(options_.settingsFile);
    // A test feed replaces the information file's feed of a configured application only; with it,
    // offers are downloaded at once and the first check starts now whatever the switch says.
    const auto test = options_.environment("QUILLMERE_UPDATE_TEST_FEED");
    // The address alone is replaced: the test feed must still be signed for the key from the
    // information file.
    if (test) {
        feedAddress_ = *test;
        autoDownload_ = true;
    }
    // Without a boot-clock timer and without a test feed no check starts here, even with the
    // switch on; the user can still ask for one.
    if (test || (automaticallyChecks_ && options_.afterOnBootClock))
        startCheck();
    if (automaticallyChecks_)
        planNext();
}

AppUpdater::~AppUpdater() {
    // The worker uses members of this object, so it has to end before they are destroyed;
    // destroying a joinable std::thread would also terminate the process. A result it has posted
    // by then finds alive_ expired.
    if (worker_.joinable())
        worker_.join();
}

void AppUpdater::setAutomaticallyChecks(bool on) {
    if (!configured_ || on == automaticallyChecks_)
        return;
    automaticallyChecks_ = on;
    saveSwitch();
    // Off: the planned check finds the switch off and does nothing. On again: the plan still
    // waiting serves.
    if (on)
        planNext();
}

void AppUpdater::saveSwitch() const {
    if (options_.settingsFile.empty())
        return;
    // A switch that cannot be kept still holds for this run.
    try {
        std::error_code ec;
        fs::create_directories(options_.settingsFile.parent_path(), ec);
        // The file is written anew with this one key, so other keys it held are not carried over.
        Json object = Json::object();
        object[automaticChecksKey] = automaticallyChecks_;
        writeFileAtomically(options_.settingsFile, object.dump() + "\n", 0644);
    } catch (const std::exception&) {
    }
}

void AppUpdater::planNext() {
    // A plan already waiting is kept, not replaced. Turning the switch off and on within the day
    // therefore leaves one timer, due at its first time.
    if (!options_.afterOnBootClock || planned_)
        return;
    planned_ = true;
    std::weak_ptr<bool> alive = alive_;
    options_.afterOnBootClock(checkInterval, [this, alive] {
        if (!alive.lock())
            return;
        // Cleared before planNext() below, which would otherwise see a plan still waiting and end
        // the daily chain. It is cleared with the switch off too, so that turning it on later can
        // plan again.
        planned_ = false;
        if (!automaticallyChecks())
            return;
        startCheck();  // does nothing while one runs
        planNext();
    });
}

void AppUpdater::checkForUpdates() {
    // Runs before the configuration test, so the application comes to the front even where no
    // check is possible.
    if (onActivate)
        onActivate();
    if (!configured_)
        return;
    // A check already running (an automatic one) answers this request too.
    userCheck_ = true;
    setCheckResult("アップデートを確認しています…");
    startCheck();
}

void AppUpdater::waitForCheck() {
    if (worker_.joinable())
        worker_.join();
}

void AppUpdater::startCheck() {
    // The exchange tests and claims the flag in one step. The flag stays set until the posted
    // result has been handled on the main thread, not just until the worker is done.
    if (checking_.exchange(true))
        return;
    // The previous worker has already posted its result, so this wait is short. Assigning to a
    // std::thread that is still joinable would terminate the process.
    if (worker_.joinable())
        worker_.join();
    if (onCanCheckChanged)
        onCanCheckChanged();
    std::weak_ptr<bool> alive = alive_;
    worker_ = std::thread([this, alive] {
        auto result = check();
        main_->post([this, alive, result = std::move(result)] {
            if (!alive.lock())
                return;
            checking_ = false;
            // A failed check leaves the earlier offer and its download standing.
            if (!result.failed) {
                // Set before setUpdateAvailable(), so its callback sees the file that belongs to
                // the version, and so the path is refreshed even when the version is unchanged and
                // no callback runs.
                downloaded_ = result.file;
                setUpdateAvailable(result.offer ? std::optional(result.offer->version)
                                                : std::nullopt);
            }
            // Takes the request and clears it in one step, so a later automatic check stays
            // silent.
            if (std::exchange(userCheck_, false)) {
                const std::string current = options_.currentVersion.empty()
                                                ? std::string()
                                                : "（" + options_.currentVersion + " が最新です）";
                setCheckResult(
                    result.failed ? std::optional<std::string>("アップデートを確認できませんでし"
                                                               "た: " +
                                                               result.failure)
                    : result.offer ? std::nullopt
                                   : std::optional<std::string>("新しい版はありません" + current));
            }
            if (onCanCheckChanged)
                onCanCheckChanged();
        });
    });
}

AppUpdater::Result AppUpdater::check() const {
    Result result;
    // Assumes failure until an exit proves otherwise: a throw anywhere below leaves the result
    // failed, and the catch blocks need to add just the reason.
    result.failed = true;
    const auto fail = [&result](std::string why) {
        result.failure = std::move(why);
        return result;
    };
    if (!ReportAddress::isAllowed(feedAddress_))
        return fail("配信先のアドレスが使えません");
    const HTTPSession session(options_.timeout);
    try {
        const auto answer = session.send("GET", feedAddress_, {}, {});
        if (answer.status != 200)
            return fail("配信先が答えませんでした（HTTP " + std::to_string(answer.status) + "）");
        // The signature is checked before the version, the address or the hash in the feed is
        // used.
        const auto offer = UpdateFeed::verify(textOf(answer.body), publicKey_);
        if (!offer)
            return fail("配信された版の一覧の署名を確かめられません");
        if (!UpdateFeed::isNewer(offer->version, options_.currentVersion)) {
            result.failed = false;  // nothing newer: any earlier offer is over
            return result;
        }
        if (autoDownload_) {
            // The download address comes from the feed and passes the same test as the feed's own
            // address.
            if (!ReportAddress::isAllowed(offer->url))
                return fail("新しい版のアドレスが使えません");
            const auto file = session.send("GET", offer->url, {}, {});
            // A download that does not match the signed feed is dropped.
            if (file.status != 200 || crypto::hex(crypto::sha256(file.body)) != offer->sha256)
                return fail("ダウンロードした新しい版が、署名された一覧と一致しません");
            std::error_code ec;
            fs::create_directories(options_.downloads, ec);
            const auto path = options_.downloads / fileNameOf(offer->url, offer->version);
            writeFileAtomically(path, textOf(file.body), 0644);
            result.file = path;
        }
        // Set after the download has been stored, so with downloading on, an offer whose file
        // failed is reported as a failure and not shown.
        result.offer = offer;
        result.failed = false;
    } catch (const HTTPError& error) {
        // A check that cannot reach the feed changes nothing; the next one tries again.
        result.failure = error.what();
    } catch (const std::exception&) {
        result.failure = "新しい版を保存できませんでした";
    }
    return result;
}

void AppUpdater::setUpdateAvailable(std::optional<std::string> version) {
    if (version == updateAvailable_)
        return;
    updateAvailable_ = std::move(version);
    // A download belongs to the version on offer and goes with it. Dismissing leaves no other
    // trace, so the next successful check can offer the same version again.
    if (!updateAvailable_)
        downloaded_.reset();
    if (onUpdateAvailableChanged)
        onUpdateAvailableChanged();
}

void AppUpdater::setCheckResult(std::optional<std::string> text) {
    // Asking again while a check runs sets the same text, and the callback is not repeated.
    if (text == checkResult_)
        return;
    checkResult_ = std::move(text);
    if (onCheckResultChanged)
        onCheckResultChanged();
}

}  // namespace quillmere
