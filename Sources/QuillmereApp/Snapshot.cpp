/*
 * Turns the text of QUILLMERE_SNAPSHOT into one action that ends the process. `decide` parses and
 * checks the text without touching a model; `run` then either sends a test report from a worker
 * thread or builds a view with `makeView` and hands it to the renderer. `sizeOf` is the table of
 * drawing kinds, and `isKnown` rests on it, so a new drawing kind needs an entry there as well as
 * a branch in `makeView`. `run` returns before its work is done and relies on the event loop to
 * finish it.
 */
#include "QuillmereApp/Snapshot.hpp"

#include <QGuiApplication>
#include <QMetaObject>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereApp/Views/AboutView.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"
#include "QuillmereUI/ReportProblemView.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/ConversationDetailView.hpp"
#include "QuillmereUI/Widgets/SnapshotRenderer.hpp"

namespace quillmere {

namespace {

constexpr std::string_view bare = "bare=";
constexpr std::string_view browser = "browser=";
constexpr std::string_view detail = "detail=";

// `substr` cuts the length to what is there, so a text shorter than the prefix compares unequal
// instead of throwing: "bar" against "bare=" is false.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

// Both members empty means a normal launch; otherwise exactly one of them is set.
Snapshot::Decision Snapshot::decide(const char* value) {
    if (!value || !*value)
        return {};
    auto request = SnapshotRenderer::parseRequest(value);
    if (!request || !isKnown(request->name))
        return {std::nullopt, 2};
    return {Request{request->name, request->output}, std::nullopt};
}

Snapshot::Decision Snapshot::fromEnvironment() { return decide(std::getenv("QUILLMERE_SNAPSHOT")); }

std::optional<QSize> Snapshot::sizeOf(std::string_view kind) {
    if (kind == "speakers")
        return QSize(620, 900);
    if (kind == "name")
        return QSize(460, 480);
    if (kind == "about")
        return QSize(540, 580);
    if (kind == "report")
        return QSize(560, 720);
    // Only the prefix is checked here, so "bare=abc" is a known kind with this size; what follows
    // the "=" is read later, in `makeView`.
    if (startsWith(kind, bare) || startsWith(kind, browser))
        return QSize(1500, 900);
    if (startsWith(kind, detail))
        return QSize(900, 700);
    return std::nullopt;
}

bool Snapshot::isKnown(std::string_view kind) {
    // "report-send" draws nothing and so has no size; it has to be named apart.
    return kind == "report-send" || sizeOf(kind).has_value();
}

std::optional<std::int64_t> Snapshot::number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view digits = text;
    // from_chars takes a minus sign but no plus sign.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    // Lets one sign through, and only before a digit. "-5" passes with its minus for `from_chars`;
    // "+-5" and "++5" fail because the text began with a plus; "-" fails for being shorter than
    // two characters. The empty test comes first because `front` needs a character, as with a lone
    // "+".
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') {
        if (text.front() == '+' || digits.size() < 2)
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed: a value beyond 64 bits sets the error, while "12a" parses as 12
    // without one and shows only by `end` stopping before the last character.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

QString Snapshot::reportLine(const ConversationBrowser& browser, bool active) {
    const auto& selection = browser.selection();
    return "選択 " + (selection ? QString::number(*selection) : QString("なし")) + "・期間 " +
           QString::fromUtf8(toRaw(browser.period()).data(),
                             static_cast<qsizetype>(toRaw(browser.period()).size())) +
           "・active " + (active ? "true" : "false");
}

QWidget* Snapshot::makeView(const Request& request, ShellContext& context) {
    AppModel& model = context.model;
    const std::string_view kind = request.kind;
    if (kind == "speakers")
        return context.hooks.speakerSettings ? context.hooks.speakerSettings(model) : nullptr;
    if (kind == "name")
        return context.hooks.nameVoicesSheet ? context.hooks.nameVoicesSheet(model) : nullptr;
    if (kind == "about")
        return new AboutView(AppInfo::load(AppInfo::besideProgram()), AboutView::installedNotices(),
                             Product::feedbackLink());
    // The view's callback keeps a reference to `context`, which therefore has to outlive the view.
    if (kind == "report")
        return new ReportProblemView(
            model.reporter(), ReportProblemView::Mode::problem,
            [&context] { return context.hooks.problemState(context.model); });
    if (startsWith(kind, bare)) {
        // An id that is not a number passes none here, while "browser=" and "detail=" fall back to
        // 0. The selection is set before the view is made, so the view starts with it.
        model.browser().setSelection(number(kind.substr(bare.size())));
        return new ConversationBrowserView(model.browser(), context.defaults, "会話", "");
    }
    if (startsWith(kind, browser)) {
        model.browser().setSelection(number(kind.substr(browser.size())).value_or(0));
        return new ContentView(context, true);
    }
    if (startsWith(kind, detail))
        return new ConversationDetailView(
            model.browser(), number(kind.substr(detail.size())).value_or(0), context.defaults);
    return nullptr;
}

void Snapshot::run(const Request& request, ShellContext& context) {
    AppModel& model = context.model;
    if (request.kind == "report-send") {
        // The report is put together on the calling thread, since it reads the model; the worker
        // gets a finished copy and touches only the reporter.
        const Json report = model.reporter().makeReport(
            "manual", "試験の報告（qmdev）", "", std::nullopt, context.hooks.problemState(model));
        ProblemReporter& reporter = model.reporter();
        // The request blocks while it waits for the service; the main thread keeps running.
        std::thread([&reporter, report] {
            std::string line;
            int status = 0;
            // An exception leaving the thread's function would terminate the process, so a failed
            // send becomes a line of output and status 1.
            try {
                line = "送った: " + reporter.send(report);
            } catch (const std::exception& error) {
                line = std::string("送れない: ") + error.what();
                status = 1;
            }
            // `qApp` lives on the main thread, so this call from the worker is queued there, and
            // printing and exit happen in the event loop.
            QMetaObject::invokeMethod(qApp, [line, status] {
                printLine(line);
                std::exit(status);
            });
        }).detach();
        return;
    }
    const auto size = sizeOf(request.kind);
    QWidget* view = makeView(request, context);
    // The exit is queued, not called directly, so that `run` returns first and the process ends
    // from the event loop.
    if (!view || !size) {
        // The kind's view is not part of this build: no picture can be made.
        QMetaObject::invokeMethod(
            qApp, [] { std::exit(1); }, Qt::QueuedConnection);
        return;
    }
    ConversationBrowser& browser = model.browser();
    // The line is composed when the renderer calls back, so it tells the selection and the active
    // state of that moment, not of now.
    SnapshotRenderer::render(view, *size, QString::fromStdString(request.output), 3.0, [&browser] {
        return reportLine(browser, QGuiApplication::applicationState() == Qt::ApplicationActive);
    });
}

}  // namespace quillmere
