/*
 * Each closure builds a fresh dialog per call, blocks in exec() and turns the selection into
 * filesystem paths; a cancelled panel gives nullopt.
 */
#include "QuillmereUI/Desktop/FileChooser.hpp"

#include <QFileDialog>
#include <QStringList>

#include "QuillmereUI/Desktop/FilesAndFoldersDialog.hpp"

namespace quillmere {

FileChooser FileChooser::qt(const QString& nameFilter) {
    FileChooser chooser;
    // The filter is captured by value because the closure outlives this call.
    chooser.files =
        [nameFilter](
            const std::string& message) -> std::optional<std::vector<std::filesystem::path>> {
        FilesAndFoldersDialog dialog(QString::fromStdString(message), nameFilter);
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
        // An accepted dialog with nothing selected counts as cancelled too, so front() below never
        // meets an empty list.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        // The folder mode takes one directory, so the first entry is the whole answer.
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
    return chooser;
}

}  // namespace quillmere
