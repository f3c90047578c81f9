#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Player/FakeFilePlayer.hpp"
#include "QuillmereUITests/Browser/FakeConversationService.hpp"
#include "Support/InlineMainExecutor.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere::testing {

/// A browser over a real library whose timers, background work, clock and clipboard the test
/// drives by hand: nothing waits on a real clock. The loads of the list and the sources run at
/// once and are applied before the call that asked for them returns, unless the harness queues
/// them (`queuedLists`), for tests of their order.
struct BrowserHarness {
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> work;
        bool fired = false;
    };

    TestLibrary library;
    Date now = TestLibrary::fixedNow;
    std::chrono::milliseconds elapsed{0};
    std::vector<Timer> timers;
    std::vector<std::function<void()>> backgroundJobs;
    /// The loads of the list and the sources, when queued.
    std::vector<std::function<void()>> listJobs;
    std::vector<std::string> clipboard;
    std::shared_ptr<FakeFilePlayers> files = std::make_shared<FakeFilePlayers>();
    std::shared_ptr<FakeConversationService> service =
        std::make_shared<FakeConversationService>(&library.store());
    std::unique_ptr<ConversationBrowser> browser;

    explicit BrowserHarness(bool withStore = true, bool queuedLists = false) {
        ConversationBrowser::Environment environment;
        environment.now = [this] { return now; };
        environment.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            timers.push_back({elapsed + delay, std::move(work)});
        };
        environment.background = [this](std::function<void()> work) {
            backgroundJobs.push_back(std::move(work));
        };
        if (queuedLists)
            environment.lists = [this](std::function<void()> work) {
                listJobs.push_back(std::move(work));
            };
        else
            environment.lists = [](std::function<void()> work) { work(); };
        environment.main = std::make_shared<InlineMainExecutor>();
        environment.copyText = [this](const std::string& text) { clipboard.push_back(text); };
        environment.openFile = FakeFilePlayers::opener(files);
        browser = std::make_unique<ConversationBrowser>(withStore ? library.shared() : nullptr,
                                                        std::move(environment));
        browser->setService(service);
    }

    /// Lets `amount` of time pass, firing the timers that fall due, in order.
    void advance(std::chrono::milliseconds amount) {
        const auto until = elapsed + amount;
        for (bool fired = true; fired;) {
            fired = false;
            for (std::size_t i = 0; i < timers.size(); ++i) {
                if (!timers[i].fired && timers[i].due <= until) {
                    timers[i].fired = true;
                    elapsed = std::max(elapsed, timers[i].due);
                    auto work = timers[i].work;
                    work();
                    fired = true;
                }
            }
        }
        elapsed = until;
    }

    /// Runs one background job (by its place in the order they were started), then delivers what
    /// it queued for the main thread.
    void runBackground(std::size_t index) {
        auto job = std::move(backgroundJobs.at(index));
        backgroundJobs.at(index) = [] {};
        job();
        deliver();
    }

    /// Runs one queued load of the list or the sources (by its place in the order they were
    /// asked for); its answer is applied at once.
    void runListJob(std::size_t index) {
        auto job = std::move(listJobs.at(index));
        listJobs.at(index) = [] {};
        job();
    }

    /// Runs what was queued for the main thread.
    static void deliver() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    /// Titles of the list as shown.
    std::vector<std::string> listTitles() const {
        std::vector<std::string> out;
        for (const auto& c : browser->conversations())
            out.push_back(c.displayTitle());
        return out;
    }
    std::vector<std::int64_t> resultIDs() const {
        std::vector<std::int64_t> out;
        for (const auto& r : browser->results())
            out.push_back(r.id());
        return out;
    }
};

}  // namespace quillmere::testing
