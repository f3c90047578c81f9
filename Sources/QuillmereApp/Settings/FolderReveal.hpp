#pragma once

#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>

namespace quillmere {

/// Shows a file or folder, selected, in the desktop's file manager: through the file manager's
/// D-Bus service (`org.freedesktop.FileManager1.ShowItems`) when one answers, otherwise by opening
/// the folder that holds it with the desktop's program for folders.
struct FolderReveal {
    /// Asks the file manager service to show the item (a file URL); answers whether it did.
    std::function<bool(const QString& itemURL)> showItems;
    /// Opens a folder's URL with the desktop's program for folders; answers whether one took it.
    std::function<bool(const QUrl& url)> openURL;

    /// Over the session bus and `QDesktopServices`.
    static FolderReveal system();

    /// Answers whether a file manager took it; false also for an empty path.
    bool operator()(const std::filesystem::path& item) const;
};

}  // namespace quillmere
