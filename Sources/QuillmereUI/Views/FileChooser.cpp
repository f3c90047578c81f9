#include "QuillmereUI/Views/FileChooser.hpp"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace quillmere {

namespace {

/// A dialog in which files and folders can be chosen together. The folder mode lists files too;
/// its own accept refuses a selection that starts with a file, so confirming takes whatever
/// exists of the selection as it stands.
class FilesAndFoldersDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const auto chosen = selectedFiles();
        bool allExist = !chosen.isEmpty();
        for (const auto& path : chosen)
            allExist = allExist && QFileInfo::exists(path);
        if (allExist)
            QDialog::accept();
        else
            QFileDialog::accept();
    }
};

}  // namespace

FileChooser FileChooser::qt(const QString& nameFilter) {
    FileChooser chooser;
    chooser.files =
        [nameFilter](
            const std::string& message) -> std::optional<std::vector<std::filesystem::path>> {
        FilesAndFoldersDialog dialog(nullptr, QString::fromStdString(message));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setFileMode(QFileDialog::Directory);
        if (!nameFilter.isEmpty())
            dialog.setNameFilter(nameFilter);
        for (auto* view : dialog.findChildren<QAbstractItemView*>())
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        std::vector<std::filesystem::path> chosen;
        for (const auto& path : dialog.selectedFiles())
            chosen.emplace_back(path.toStdString());
        return chosen;
    };
    chooser.folder = [](const std::string& message) -> std::optional<std::filesystem::path> {
        QFileDialog dialog(nullptr, QString::fromStdString(message));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setFileMode(QFileDialog::Directory);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
    return chooser;
}

}  // namespace quillmere
