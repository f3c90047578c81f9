/*
 * Filters incoming URLs and passes them to the current action, or queues them until `setOnURL`
 * supplies one.
 */
#include "QuillmereApp/AppDelegate.hpp"

#include <QUrl>

#include <utility>

namespace quillmere {

void AppDelegate::setOnURL(URLAction action) {
    onURL_ = std::move(action);
    // Emptied before the first call, so an action that sets another action does not deliver the
    // same URLs twice.
    auto held = std::exchange(pendingURLs_, {});
    for (const auto& url : held)
        if (onURL_)
            onURL_(url);
}

std::string AppDelegate::validURL(const QString& text) {
    if (text.isEmpty())
        return {};
    const QUrl url(text, QUrl::StrictMode);
    // A relative path such as `notes/a` parses as a valid URL, hence the separate scheme check.
    if (!url.isValid() || url.scheme().isEmpty())
        return {};
    return text.toStdString();
}

void AppDelegate::handleURL(const QString& text) {
    auto url = validURL(text);
    if (url.empty())
        return;
    if (onURL_)
        onURL_(url);
    else
        pendingURLs_.push_back(std::move(url));
}

}  // namespace quillmere
