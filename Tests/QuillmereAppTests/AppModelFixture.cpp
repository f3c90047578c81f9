/*
 * Builds an application model whose surroundings are under the test's control: fixed time, a
 * temporary library, a fake pipeline, and lists that record timers, opened addresses and login
 * item switches. The constructor fills the environment, a test may then replace parts of it, and
 * make() creates the model from the result. Model work is queued and runs only in settle(), on the
 * test's own thread, while the browser's work runs at once.
 */
#include "AppModelFixture.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereSupport/LoginItem.hpp"
#include "Support/InlineMainExecutor.hpp"

namespace quillmere::testing {

AppModelFixture::AppModelFixture() {
    environment.main = main;
    // The functions here capture this, so the fixture must stay at its address and outlive the
    // model that calls them.
    environment.background = [this](std::function<void()> work) {
        background.push_back(std::move(work));
    };
    // Timers are only recorded with their delay. settle() does not run them, so a test decides
    // when time has passed by calling the stored work itself.
    environment.after = [this](double seconds, std::function<void()> work) {
        timers.push_back({seconds, std::move(work)});
    };
    environment.clock = [] { return TestLibrary::fixedNow; };
    environment.paths = [this] { return library.paths(); };
    environment.openStore = [this](const AppPaths&) { return library.shared(); };
    environment.makePipeline = [this](std::shared_ptr<Store>) {
        return std::static_pointer_cast<PipelineService>(pipeline);
    };
    environment.models.download = [](const AppPaths&, const std::string&,
                                     const std::function<void(double)>&) {};
    environment.models.remove = [](const AppPaths&, const std::string&) {};
    environment.models.isInstalled = [](const AppPaths&, const std::string&) { return false; };
    environment.models.installedVariant = [](const AppPaths&) {
        return std::optional<std::string>();
    };
    environment.models.speakerModelsInstalled = [](const AppPaths&) { return true; };
    environment.receiveDiagnostics = false;
    environment.browser.now = [] { return TestLibrary::fixedNow; };
    // The browser's delays and background work run inside the call that asks for them, so its
    // results do not depend on timing.
    environment.browser.after = [](std::chrono::milliseconds, std::function<void()> work) {
        work();
    };
    environment.browser.background = [](std::function<void()> work) { work(); };
    environment.browser.lists = [](std::function<void()> work) { work(); };
    environment.browser.main = std::make_shared<InlineMainExecutor>();
    environment.browser.copyText = [](const std::string&) {};
    environment.browser.openFile = FakeFilePlayers::opener(players);
    // No panel ever opens in a test and no voice-memo folder is set, unless a test says so.
    environment.chooser.files = [](const std::string&) {
        return std::optional<std::vector<std::filesystem::path>>();
    };
    environment.chooser.folder = [](const std::string&) {
        return std::optional<std::filesystem::path>();
    };
    environment.voiceMemosFolder = [] { return std::optional<std::filesystem::path>(); };
    // Must come after the assignment of after, since this copies the function as it is now. Both
    // kinds of timer then land in the same list.
    environment.afterOnBootClock = environment.after;
    environment.loginItemEnabled = [this] { return loginItem; };
    environment.setLoginItemEnabled = [this](bool on) {
        loginItemSwitches.push_back(on);
        loginItem = on;
    };
    environment.openURL = [this](const std::string& url) { openedURLs.push_back(url); };
}

void AppModelFixture::useRealLoginItem() {
    namespace fs = std::filesystem;
    // The folder the real login item would write to must lie below the temporary directory.
    const fs::path folder = fs::weakly_canonical(LoginItem::defaultFolder());
    const fs::path temporary = fs::weakly_canonical(fs::temp_directory_path());
    // The paths are compared folder by folder. With /tmp as the temporary directory,
    // /tmp/x/autostart passes, /home/x fails at its first folder, and /tmp itself fails because
    // nothing is left after the match. Comparing plain text would wrongly accept /tmpfoo.
    const auto [end, rest] =
        std::mismatch(temporary.begin(), temporary.end(), folder.begin(), folder.end());
    if (end != temporary.end() || rest == folder.end()) {
        ADD_FAILURE() << "the real login item would write to " << folder
                      << ": point XDG_CONFIG_HOME at a temporary folder first";
        return;
    }
    // Emptying both functions leaves the model to its real login item. Call this before make(), or
    // the model already has the recording ones.
    environment.loginItemEnabled = {};
    environment.setLoginItemEnabled = {};
}

// Creates the model and runs the work its start queued, so a test begins with a settled model. The
// reference belongs to the fixture, and a second call replaces the model behind it.
AppModel& AppModelFixture::make() {
    model = AppModel::create(environment);
    settle();
    return *model;
}

// Alternates between main-thread and background work until both are idle, because each may queue
// more of the other.
void AppModelFixture::settle() {
    // The limit ends the loop for work that keeps queuing itself, where waiting for idle would
    // hang the test.
    for (int round = 0; round < 100; ++round) {
        int ran = main->pump();
        while (!background.empty()) {
            // The job leaves the queue before it runs, since it may add further jobs to the same
            // queue.
            auto work = std::move(background.front());
            background.pop_front();
            work();
            ++ran;
        }
        // A quiet round is confirmed by one more pump. If that still finds work, another round
        // follows to pick up whatever it queued.
        if (ran == 0 && main->pump() == 0)
            return;
    }
}

}  // namespace quillmere::testing
