#pragma once

#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace quillmere {

class ConversationBrowser;
struct ShellContext;

/// The screenshot mode of the main application. QUILLMERE_SNAPSHOT is "kind:output": the kinds
/// "speakers", "name", "about", "report", "bare=<id>", "browser=<id>" and "detail=<id>" draw one
/// view into a PNG file and exit; "report-send" sends a test problem report and exits. It is read
/// before the model is made, so that a snapshot runs on a model with its services off.
class Snapshot {
public:
    struct Request {
        std::string kind;
        std::string output;
        bool operator==(const Request&) const = default;
    };

    /// What a value of QUILLMERE_SNAPSHOT asks for.
    struct Decision {
        /// None: a normal launch.
        std::optional<Request> request;
        /// Set when the process must end at once with this status (2: malformed or unknown).
        std::optional<int> exitStatus;
        bool operator==(const Decision&) const = default;
    };

    /// `value` null or empty: a normal launch.
    static Decision decide(const char* value);
    /// The decision for this process's environment.
    static Decision fromEnvironment();

    /// The window size of a drawing kind; none for "report-send" and unknown kinds.
    static std::optional<QSize> sizeOf(std::string_view kind);
    static bool isKnown(std::string_view kind);
    /// A whole decimal 64-bit integer, optionally signed; none for anything else.
    static std::optional<std::int64_t> number(std::string_view text);

    /// "選択 <id>|なし・期間 <period>・active <true|false>".
    static QString reportLine(const ConversationBrowser& browser, bool active);

    /// Carries out `request` on the context's model; the process ends through it (the renderer
    /// or the report task). The caller runs the event loop.
    static void run(const Request& request, ShellContext& context);
    /// The view a drawing kind shows (prepares the browser's selection first); null when the
    /// kind's view is not part of this build.
    static QWidget* makeView(const Request& request, ShellContext& context);
};

}  // namespace quillmere
