/*
 * Accepts text only if it parses strictly as a URL with a host and an http or https scheme, and
 * repeats that test before handing the address to the desktop.
 */
#include "QuillmereUI/Desktop/BrowserLinks.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace quillmere {

bool isBrowserURL(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https";
}

bool openInBrowser(const std::string& url) {
    if (!isBrowserURL(url))
        return false;
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace quillmere
