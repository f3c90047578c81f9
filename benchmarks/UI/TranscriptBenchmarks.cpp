// The transcript of a long conversation on the main thread: opening it, and one search keystroke
// while it is open (the debounce elapsed, the marks applied, the window laid out and drawn).
#include <QApplication>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Views/ConversationDetailView.hpp"
#include "QuillmereUITests/Browser/BrowserHarness.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

constexpr int lineCount = 10'000;

/// A library with one conversation of `lineCount` lines with audio, and a browser over it.
struct LongConversation {
    testing::BrowserHarness h;
    // Declared before `defaults`, whose settings file lies inside it, so the directory is made
    // first and removed last.
    testing::TempDir dir;
    UserDefaults defaults{std::make_unique<QSettings>(
        QString::fromStdString((dir / "defaults.ini").string()), QSettings::IniFormat)};
    std::int64_t id = 0;

    LongConversation() {
        testing::FixtureConversation c;
        c.duration = lineCount * 3.0;
        for (int i = 0; i < lineCount; ++i) {
            std::string text =
                "発言 " + std::to_string(i) + (i % 3 ? " りんごの話" : " みかんの話");
            // Every seventh line is long enough to wrap, so row heights vary as the window is laid
            // out.
            if (i % 7 == 0)
                text += "、それから長い説明が続いて一行には収まらないことがよくあります。"
                        "そういう行は折り返して二行か三行になります";
            c.lines.push_back(
                testing::FixtureLine(i * 3.0, i * 3.0 + 2.5, text, i % 5 < 2 ? "太郎" : "花子"));
        }
        id = testing::addFixtureConversation(h.library.store(), c);
        h.files->add("/fake/long.m4a", c.duration);
        h.service->statuses[id] = AudioStatus::local("/fake/long.m4a", 0);
    }
};

// Made once, on first use, and ended before the application.
std::unique_ptr<LongConversation> fixture;

// Both benchmarks work on this one fixture, so whatever one leaves set in the browser is there for
// the next.
LongConversation& shared() {
    if (!fixture)
        fixture = std::make_unique<LongConversation>();
    return *fixture;
}

// Deferred deletions are sent explicitly because processEvents alone does not carry them out when
// no event loop is running.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void BM_OpenLongTranscript(benchmark::State& state) {
    LongConversation& f = shared();
    for (auto _ : state) {
        auto view = std::make_unique<ConversationDetailView>(*f.h.browser, f.id, f.defaults);
        view->resize(900, 700);
        view->show();
        settle();
        // Tearing the view down, with the deletions it posts, stays off the clock; only building,
        // showing and drawing are timed.
        state.PauseTiming();
        view.reset();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenLongTranscript)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeWithLongTranscript(benchmark::State& state) {
    LongConversation& f = shared();
    ConversationDetailView view(*f.h.browser, f.id, f.defaults);
    view.resize(900, 700);
    view.show();
    settle();
    bool apple = false;
    for (auto _ : state) {
        apple = !apple;
        f.h.browser->setQuery(apple ? "りんご" : "みかん");
        f.h.advance(ConversationBrowser::searchDelay);
        settle();
    }
    // Clears the search in the shared browser, so a later run does not start with these marks.
    f.h.browser->setQuery("");
    f.h.advance(ConversationBrowser::searchDelay);
}
BENCHMARK(BM_SearchKeystrokeWithLongTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

void endFixture() { fixture.reset(); }

}  // namespace quillmere

int main(int argc, char** argv) {
    // Has to be set before QApplication reads it; the final 0 keeps a platform already chosen in
    // the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The fixture is a global and would otherwise outlive `app`, leaving its Qt objects to be
    // destroyed after the application.
    quillmere::endFixture();
    return 0;
}
