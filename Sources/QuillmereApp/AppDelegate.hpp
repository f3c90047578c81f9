#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace quillmere {

/// Takes the URLs that the desktop hands to the application (the "quillmere:" links of the
/// scheme handler, and those a second launch passes on) and holds them back until a main window
/// is ready to take them. Lives on the main thread.
class AppDelegate {
public:
    using URLAction = std::function<void(const std::string& url)>;

    /// Where URLs go once a main window has been shown; none before that.
    const URLAction& onURL() const { return onURL_; }
    /// Stores the action, then hands it every held URL, oldest first, and forgets them.
    void setOnURL(URLAction action);
    /// URLs that arrived while there was no action, oldest first.
    const std::vector<std::string>& pendingURLs() const { return pendingURLs_; }

    /// One URL as the desktop gave it: dropped silently when it is not a URL with a scheme;
    /// otherwise handed to the action, or held while there is none.
    void handleURL(const QString& text);
    /// The URL in `text`, or an empty text when it is not one.
    static std::string validURL(const QString& text);

private:
    URLAction onURL_;
    std::vector<std::string> pendingURLs_;
};

}  // namespace quillmere
