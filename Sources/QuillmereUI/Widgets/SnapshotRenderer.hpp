#pragma once

#include <QPointF>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace quillmere {

/// The screenshot mode both applications share: with QUILLMERE_SNAPSHOT set to "name:output",
/// an application shows the view it calls `name`, clicks into it where QUILLMERE_CLICK says
/// ("x,y;x,y", points from the view's top-left corner), writes a PNG of it to `output` and exits
/// (0 when the file was written, 1 when not). After each click it waits QUILLMERE_CLICK_WAIT
/// seconds (1.5 when unset) and prints "click x,y: " and the report text to standard error.
class SnapshotRenderer {
public:
    struct Request {
        std::string name;
        std::string output;
        bool operator==(const Request&) const = default;
    };

    /// The request in QUILLMERE_SNAPSHOT, or none when it is unset or malformed.
    static std::optional<Request> request();
    /// Reads one value of QUILLMERE_SNAPSHOT: the name before the first colon that has text
    /// before it, the output path after it (later colons belong to the path).
    static std::optional<Request> parseRequest(std::string_view value);

    /// The click points of a QUILLMERE_CLICK value; malformed pieces, and numbers that cannot
    /// name a place (not finite, or beyond 64-bit integers), are left out.
    static std::vector<QPointF> parseClicks(std::string_view value);
    /// Seconds to wait after each click for a QUILLMERE_CLICK_WAIT value: the whole text read as
    /// a number; 1.5 when missing, not a number, negative or not finite.
    static double clickWait(const char* value);

    /// Shows `view` at `size` in a window, waits `wait` seconds for it to settle, replays the
    /// clicks, writes the PNG to `output` and ends the process. Returns at once: the work runs on
    /// the main thread's event loop, which the caller must run.
    static void render(QWidget* view, QSize size, const QString& output, double wait,
                       std::function<QString()> report = {});
};

}  // namespace quillmere
