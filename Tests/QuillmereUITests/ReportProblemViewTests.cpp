/*
 * Drives the problem report form against a local HTTP server and a folder of record files, and
 * checks that its widgets, the report it builds and the request received agree. Each test makes a
 * Fixture, opens a view on its reporter and reaches the widgets by object name. A send finishes
 * through work queued on the Qt event loop, so a click has to be followed by pumping events before
 * the outcome is examined. The server's status and the service address are looked up when used, so
 * tests can alter them after the Fixture is built.
 */
#include "QuillmereUI/ReportProblemView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Support/Checked.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/QtWait.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::LoopbackServer;
using testing::TempDir;

namespace fs = std::filesystem;

/// Runs queued work on the test's thread, as the application's event loop would.
class QtMain : public MainExecutor {
public:
    // The queued connection keeps work from running inside post, even when post is called on this
    // same thread. It waits until events are pumped.
    void post(std::function<void()> work) override {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    }
};

bool processUntil(const std::function<bool()>& done) { return testing::pumpEventsUntil(done); }

// The member order matters. The server's handler uses bodies and status, and service is filled
// from the running server, so each must come after what it needs; destruction in reverse order
// then ends the reporter before the server. A view refers to the reporter and to this object, so
// it has to be declared after the Fixture in a test.
struct Fixture {
    TempDir dir;
    std::vector<std::string> bodies;
    // Read at each request: 201 answers with the id R-1, another value with the error text "busy".
    int status = 201;
    LoopbackServer server{[this](const LoopbackServer::Request& r) {
        bodies.emplace_back(r.body.begin(), r.body.end());
        const std::string body = status == 201 ? R"({"id":"R-1"})" : R"({"error":"busy"})";
        return LoopbackServer::Reply{status, {}, {body.begin(), body.end()}};
    }};
    // Resetting this makes the environment lookup below find no address, which is the case without
    // an endpoint.
    std::optional<std::string> service = server.url();
    std::unique_ptr<ProblemReporter> reporter;
    // Counts how often a view asked for the application state, so a test can show that it was
    // never asked.
    int stateCalls = 0;

    using Records = std::vector<std::pair<std::string, std::string>>;
    Fixture() : Fixture(Records{}) {}
    explicit Fixture(const Records& records) {
        fs::create_directories(dir / "reports");
        for (const auto& [name, text] : records) {
            // The temporary stream closes at the end of this statement, so the record is complete
            // before the next one begins.
            std::ofstream(dir / "reports" / (name + ".json")) << text;
            // Sets the write times of the files apart, so the order of the list is the order of
            // age and the last entry is the newest.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ProblemReporter::Options options;
        options.receiveDiagnostics = false;
        options.info = [] { return AppInfo{}; };
        // Other variables read as unset, so the surroundings of the test run have no influence.
        // The lambda holds this, so the Fixture must stay in place while the reporter lives.
        options.environment = [this](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "QUILLMERE_SERVICE_URL")
                return service;
            return std::nullopt;
        };
        reporter = std::make_unique<ProblemReporter>("Quillmere", dir / "reports",
                                                     std::make_shared<QtMain>(), options);
    }
    std::unique_ptr<ReportProblemView> view(ReportProblemView::Mode mode) {
        auto v = std::make_unique<ReportProblemView>(*reporter, mode, [this] {
            ++stateCalls;
            return std::map<std::string, std::string>{{"pipeline", "idle"}};
        });
        // Qt reports children of a hidden window as not visible, so the visibility checks need the
        // view shown.
        v->show();
        return v;
    }
};

// The names are object names set in the view; renaming a widget there breaks the lookup, and the
// failure prints the name that was not found.
template <class T> T* child(QWidget& view, const char* name) {
    auto* w = view.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

TEST(ReportProblemViewTests, TheSendButtonFollowsCommentRecordAndEndpoint) {
    using Mode = ReportProblemView::Mode;
    struct Case {
        const char* name;
        Mode mode;
        bool record;
        bool include;
        const char* comment;
        bool endpoint;
        bool enabled;
    };
    // The rows spell out one rule: a feature request needs a comment, a problem needs a comment or
    // a record with its switch on, and both need an endpoint. A comment of white space alone
    // counts as empty.
    const Case cases[] = {
        {"empty feature request", Mode::feature, true, true, "", true, false},
        {"written feature request", Mode::feature, false, true, "dark mode", true, true},
        {"record alone is enough", Mode::problem, true, true, "", true, true},
        {"record switched off", Mode::problem, true, false, "", true, false},
        {"blank comment without record", Mode::problem, false, true, " \n\t ", true, false},
        {"comment without record", Mode::problem, false, true, "it froze", true, true},
        {"no endpoint", Mode::problem, true, true, "it froze", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.record ? Fixture::Records{{"crash-1", "{}"}} : Fixture::Records{});
        // Works although the reporter already exists, because its lookup reads service when
        // called. It comes before the view is opened.
        if (!c.endpoint)
            f.service.reset();
        auto view = f.view(c.mode);
        ASSERT_TRUE(view);
        // The switch exists in both modes, so it can be set even for a feature request, where its
        // section stays hidden.
        child<QCheckBox>(*view, "includeDiagnostics")->setChecked(c.include);
        child<QPlainTextEdit>(*view, "comment")->setPlainText(c.comment);
        EXPECT_EQ(child<QPushButton>(*view, "send")->isEnabled(), c.enabled);
        EXPECT_EQ(child<QGroupBox>(*view, "recordSection")->isVisible(),
                  c.mode == Mode::problem && c.record);
        const auto destination = child<QLabel>(*view, "destination")->text();
        EXPECT_TRUE(destination.contains(c.endpoint ? "（127.0.0.1）" : "（なし）"))
            << destination.toStdString();
    }
}

TEST(ReportProblemViewTests, AFeatureRequestCarriesNoRecordAndNoState) {
    // A record is pending on purpose: its absence from the report then follows from the mode and
    // not from an empty folder.
    Fixture f(Fixture::Records{{"crash-1", R"({"crashDiagnostics":[1]})"}});
    auto view = f.view(ReportProblemView::Mode::feature);
    ASSERT_TRUE(view);
    child<QPlainTextEdit>(*view, "comment")->setPlainText("もっと速く");
    const auto report = view->report();
    EXPECT_EQ(report["kind"], "feature");
    // The state is present as an empty object, whereas the diagnostics key is missing altogether.
    EXPECT_EQ(report["state"], Json::object());
    EXPECT_FALSE(report.contains("diagnostics"));
    EXPECT_EQ(f.stateCalls, 0);
    EXPECT_TRUE(child<QLabel>(*view, "destination")->text().contains("これからの機能を決めるため"));
}

TEST(ReportProblemViewTests, ThePreviewShowsWhatWouldBeSentAsItIsTyped) {
    Fixture f(Fixture::Records{{"hang-1", R"({"hangDiagnostics":[{"x":1}]})"}});
    auto view = f.view(ReportProblemView::Mode::problem);
    ASSERT_TRUE(view);
    EXPECT_TRUE(child<QCheckBox>(*view, "includeDiagnostics")->text().contains("固まった"));
    auto* content = child<QPlainTextEdit>(*view, "content");
    EXPECT_FALSE(content->isVisible());
    // Opened before the comment is typed, so the checks below show that an open preview follows
    // the text.
    child<QToolButton>(*view, "showContent")->setChecked(true);
    EXPECT_TRUE(content->isVisible());
    child<QPlainTextEdit>(*view, "comment")->setPlainText("止まった");
    const auto shown = content->toPlainText().toStdString();
    // Comparing with the report itself ties the preview to the data that a send would use, not
    // just to similar wording.
    EXPECT_EQ(shown, ProblemReporter::pretty(view->report()));
    EXPECT_NE(shown.find("\"comment\": \"止まった\""), std::string::npos);
    EXPECT_NE(shown.find("\"kind\": \"hang\""), std::string::npos);
    EXPECT_LT(shown.find("\"app\""), shown.find("\"build\""));  // keys sorted
}

TEST(ReportProblemViewTests, ASuccessfulSendShowsTheIdAndDiscardsTheIncludedRecord) {
    Fixture f(Fixture::Records{{"crash-old", R"({"a":1})"}, {"crash-new", R"({"b":2})"}});
    auto view = f.view(ReportProblemView::Mode::problem);
    ASSERT_TRUE(view);
    // With two records pending, the newer one is offered first.
    EXPECT_EQ(view->crash()->id, "crash-new");
    child<QPushButton>(*view, "send")->click();
    // Still true straight after the click, since the answer can only arrive once events are
    // pumped.
    EXPECT_TRUE(view->isSending());
    EXPECT_FALSE(child<QPushButton>(*view, "send")->isEnabled());
    ASSERT_TRUE(processUntil([&] { return !view->isSending(); }));
    EXPECT_EQ(view->sentID(), "R-1");
    EXPECT_TRUE(child<QLabel>(*view, "sent")->text().contains("受け付けました（R-1）"));
    EXPECT_EQ(child<QPushButton>(*view, "cancel")->text(), "閉じる");
    // Stays disabled after success, so the same report cannot be sent twice from one view.
    EXPECT_FALSE(child<QPushButton>(*view, "send")->isEnabled());
    // Only the record that went out is removed; the older one remains for a later report.
    ASSERT_EQ(f.reporter->pending().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(f.reporter->pending(), 0).id, "crash-old");
    ASSERT_EQ(f.bodies.size(), 1u);
    EXPECT_NE(f.bodies[0].find("\"b\":2"), std::string::npos);
    EXPECT_NE(f.bodies[0].find("\"pipeline\":\"idle\""), std::string::npos);
}

TEST(ReportProblemViewTests, WithTheSwitchOffTheReportIsManualAndTheRecordStays) {
    Fixture f(Fixture::Records{{"crash-1", R"({"a":1})"}});
    auto view = f.view(ReportProblemView::Mode::problem);
    ASSERT_TRUE(view);
    child<QCheckBox>(*view, "includeDiagnostics")->setChecked(false);
    child<QPlainTextEdit>(*view, "comment")->setPlainText("見た目がおかしい");
    // The kind turns manual although a record is pending, because the switch decides what is
    // included.
    EXPECT_EQ(view->report()["kind"], "manual");
    child<QPushButton>(*view, "send")->click();
    ASSERT_TRUE(processUntil([&] { return view->sentID().has_value(); }));
    EXPECT_EQ(f.reporter->pending().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(f.bodies, 0).find("diagnostics"), std::string::npos);
}

TEST(ReportProblemViewTests, AFailedSendShowsWhyAndCanBeTriedAgain) {
    Fixture f;
    // Makes the handler answer with the error text that ends the expected message below.
    f.status = 503;
    auto view = f.view(ReportProblemView::Mode::feature);
    ASSERT_TRUE(view);
    child<QPlainTextEdit>(*view, "comment")->setPlainText("x");
    child<QPushButton>(*view, "send")->click();
    ASSERT_TRUE(processUntil([&] { return !view->isSending(); }));
    EXPECT_EQ(view->error(), "送れませんでした: 受け付けられませんでした: busy");
    EXPECT_EQ(child<QLabel>(*view, "error")->text().toStdString(), *view->error());
    // The comment is kept after a failure, which is what lets the button come back on.
    EXPECT_TRUE(child<QPushButton>(*view, "send")->isEnabled());
    EXPECT_EQ(child<QPushButton>(*view, "cancel")->text(), "やめる");
}

TEST(ReportProblemViewTests, DiscardingTheShownRecordShowsTheNextOne) {
    // Both bodies are empty objects, so the wording shown for each can only follow from the
    // prefixes of the names, crash- and hang-.
    Fixture f(Fixture::Records{{"hang-old", "{}"}, {"crash-new", "{}"}});
    auto view = f.view(ReportProblemView::Mode::problem);
    ASSERT_TRUE(view);
    EXPECT_TRUE(child<QCheckBox>(*view, "includeDiagnostics")->text().contains("予期せず終了した"));
    child<QPushButton>(*view, "discardRecord")->click();
    EXPECT_EQ(view->crash()->id, "hang-old");
    EXPECT_TRUE(child<QCheckBox>(*view, "includeDiagnostics")->text().contains("固まった"));
    child<QPushButton>(*view, "discardRecord")->click();
    // With the last record gone there is nothing to offer, and the whole section disappears.
    EXPECT_FALSE(view->crash());
    EXPECT_FALSE(child<QGroupBox>(*view, "recordSection")->isVisible());
}

TEST(ReportProblemViewTests, TheRecordTimeReadsMonthDayHourMinute) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset TZ
    // distinct from an empty one.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library take over the new TZ. The check that follows is an EXPECT, so a mismatch
    // still reaches the code that restores the old zone.
    tzset();
    // 2026-03-07 00:05 UTC is 09:05 in Tokyo.
    EXPECT_EQ(ReportProblemView::when(Date(1772841900)).toStdString(), "3月7日 9:05");
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace quillmere
