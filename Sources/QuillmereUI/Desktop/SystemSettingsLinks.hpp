#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// Links from the application into the desktop's own settings. Each privacy anchor the views use
/// ("Privacy_Microphone", …) maps to the settings tools of the desktops that have a page for it;
/// a tool is started as a program with a fixed argument list, never through a shell. An anchor
/// without a page on this system has no link: the views then show their text without a button.
class SystemSettingsLinks {
public:
    struct Tool {
        std::string program;
        std::vector<std::string> arguments;
        bool operator==(const Tool&) const = default;
    };
    /// Starts `program` with `arguments` detached; answers whether it started.
    using Launcher =
        std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>;
    /// Whether a program of that name is installed.
    using Finder = std::function<bool(const std::string& program)>;

    /// The tools that can open the anchor's page, GNOME's first; empty for an anchor that has
    /// no page on this system.
    static const std::vector<Tool>& tools(std::string_view anchor);

    /// Empty members take this system's: `QProcess::startDetached`, a search of `PATH`, and
    /// `XDG_CURRENT_DESKTOP`.
    SystemSettingsLinks(Launcher launcher = {}, Finder finder = {},
                        std::optional<std::string> desktop = std::nullopt);

    /// The tool that would open the anchor here: among the installed ones, the current
    /// desktop's own first.
    std::optional<Tool> tool(std::string_view anchor) const;
    bool canOpen(std::string_view anchor) const { return tool(anchor).has_value(); }
    /// Starts the anchor's tool; false when there is none or it did not start.
    bool open(std::string_view anchor) const;

    /// What to install when no tool for the anchor is here, as a sentence for the user; empty
    /// for an anchor that has no page on this system at all.
    static std::string installText(std::string_view anchor);

private:
    Launcher launcher_;
    Finder finder_;
    std::string desktop_;
};

/// Opens the desktop's settings page for a privacy anchor with this system's links; does nothing
/// for an anchor without one.
bool openPrivacy(const std::string& anchor);
/// Whether `openPrivacy` has a page to open for the anchor.
bool canOpenPrivacy(const std::string& anchor);

}  // namespace quillmere
