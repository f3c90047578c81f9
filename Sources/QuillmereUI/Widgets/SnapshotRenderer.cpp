/*
 * Turns the environment's values into a scripted screenshot run that ends the process. render()
 * shows the view and packs the output path, click points, wait and report into one Session, which
 * the timer callbacks keep alive after render() has returned. click() handles one point per pass
 * and comes back to itself through a timer; once no points remain, or the root widget is gone,
 * finish() saves the picture and exits. The parsers report no errors: bad input gives none, a
 * skipped piece or a default.
 */
#include "QuillmereUI/Widgets/SnapshotRenderer.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quillmere {

namespace {

constexpr double defaultClickWait = 1.5;

// The pieces are views into `text`, which must outlive them. A missing separator counts as the end
// of the text, so "a;;b" gives "a" and "b".
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

/// White space as the click list trims it: blanks and tabs, not line breaks.
std::string_view trimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

/// The whole text as a decimal number, or none.
std::optional<double> wholeNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // from_chars does not take a leading plus; a decimal reader does.
    if (text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over after the number fails, so "12px" gives none. from_chars also reads "inf" and
    // "nan", which is why the callers test with isfinite.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The limit lies just under 2^63, about 9.22e18, so that click() can cast a coordinate to long
// long for its output line.
bool usableCoordinate(double value) { return std::isfinite(value) && std::fabs(value) < 9.2e18; }

// Rounds to whole milliseconds, so 1.5 becomes 1500. The longest click wait, 86400 seconds, gives
// 86400000, which still fits an int. With qApp as context, a pending call is dropped if the
// application object goes first.
void sleepOn(double seconds, const std::function<void()>& then) {
    QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), Qt::PreciseTimer, qApp, then);
}

struct Session {
    QPointer<QWidget> root;
    QString output;
    std::vector<QPointF> clicks;
    std::size_t next = 0;
    double wait = defaultClickWait;
    std::function<QString()> report;
};

void finish(const std::shared_ptr<Session>& session) {
    int status = 1;
    if (session->root) {
        // Runs any pending layout now, so that the grab shows the final geometry.
        session->root->layout()->activate();
        const QPixmap picture = session->root->grab();
        if (!picture.isNull() && picture.save(session->output, "PNG"))
            status = 0;
    }
    std::fflush(stderr);
    std::exit(status);
}

void click(const std::shared_ptr<Session>& session) {
    if (session->next >= session->clicks.size() || !session->root) {
        finish(session);
        return;
    }
    const QPointF point = session->clicks[session->next++];
    QWindow* window = session->root->windowHandle();
    if (window) {
        // Qt measures window positions from the top-left corner, as the click list does.
        const QPointF global = window->mapToGlobal(point.toPoint());
        // Queued before the press is sent: should the press start an event loop of its own, as a
        // menu does, the release is already waiting for it. The press still arrives first, because
        // sendEvent delivers at once. The event queue takes ownership of `up`, hence the heap;
        // `down` stays on the stack.
        auto up = new QMouseEvent(QEvent::MouseButtonRelease, point, point, global, Qt::LeftButton,
                                  Qt::NoButton, Qt::NoModifier);
        QMouseEvent down(QEvent::MouseButtonPress, point, point, global, Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::postEvent(window, up);
        QCoreApplication::sendEvent(window, &down);
    }
    sleepOn(session->wait, [session, point] {
        const QString text = session->report ? session->report() : QString();
        const std::string line = "click " + std::to_string(static_cast<long long>(point.x())) +
                                 "," + std::to_string(static_cast<long long>(point.y())) + ": " +
                                 text.toStdString() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        click(session);
    });
}

}  // namespace

std::optional<SnapshotRenderer::Request> SnapshotRenderer::parseRequest(std::string_view value) {
    std::size_t from = 0;
    while (from < value.size() && value[from] == ':')
        ++from;
    // "::main:/tmp/a:b.png" skips two colons, then gives the name "main" and the output
    // "/tmp/a:b.png".
    const std::size_t colon = value.find(':', from);
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = value.substr(from, colon - from);
    const std::string_view output = value.substr(colon + 1);
    if (name.empty() || output.empty())
        return std::nullopt;
    return Request{std::string(name), std::string(output)};
}

std::optional<SnapshotRenderer::Request> SnapshotRenderer::request() {
    const char* value = std::getenv("QUILLMERE_SNAPSHOT");
    if (!value || !*value)
        return std::nullopt;
    return parseRequest(value);
}

std::vector<QPointF> SnapshotRenderer::parseClicks(std::string_view value) {
    std::vector<QPointF> points;
    for (const std::string_view piece : splitDroppingEmpty(value, ';')) {
        std::vector<double> numbers;
        for (const std::string_view part : splitDroppingEmpty(piece, ','))
            if (const auto number = wholeNumber(trimBlanks(part)))
                numbers.push_back(*number);
        if (numbers.size() != 2)
            continue;
        if (!usableCoordinate(numbers[0]) || !usableCoordinate(numbers[1]))
            continue;
        points.emplace_back(numbers[0], numbers[1]);
    }
    return points;
}

double SnapshotRenderer::clickWait(const char* value) {
    if (!value)
        return defaultClickWait;
    const auto seconds = wholeNumber(value);
    // The text is not trimmed, so "2 " gives the default, as does a number above 86400.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400)
        return defaultClickWait;
    return *seconds;
}

void SnapshotRenderer::render(QWidget* view, QSize size, const QString& output, double wait,
                              std::function<QString()> report) {
    // The root: the view at exactly `size`, centred, over the window background.
    auto* root = new QWidget;
    root->setAttribute(Qt::WA_DeleteOnClose, false);
    root->setAutoFillBackground(true);
    root->setBackgroundRole(QPalette::Window);
    root->setFixedSize(size);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    view->setFixedSize(size);
    layout->addWidget(view, 0, Qt::AlignCenter);
    root->move(0, 0);
    root->show();
    root->raise();

    const char* clicks = std::getenv("QUILLMERE_CLICK");
    if (clicks) {
        // Clicks only reach the key window of an application in front.
        root->activateWindow();
        if (QWindow* window = root->windowHandle())
            window->requestActivate();
    }

    auto session = std::make_shared<Session>();
    session->root = root;
    session->output = output;
    session->clicks = parseClicks(clicks ? clicks : "");
    session->wait = clickWait(std::getenv("QUILLMERE_CLICK_WAIT"));
    session->report = std::move(report);
    // A negative wait counts as 0. With no points, the first click() call goes straight to
    // finish().
    sleepOn(std::max(0.0, wait), [session] { click(session); });
}

}  // namespace quillmere
