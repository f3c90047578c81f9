#pragma once

#include <QFileDialog>

namespace quillmere {

/// The open panel in which files and folders can be chosen together (several at once). Enter
/// opens the folder that is typed or selected and never confirms: only the choose button does,
/// taking whatever exists of the selection as it stands.
class FilesAndFoldersDialog : public QFileDialog {
public:
    FilesAndFoldersDialog(const QString& message, const QString& nameFilter,
                          QWidget* parent = nullptr);
    ~FilesAndFoldersDialog() override;

    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Enter: the typed or selected folder is opened; anything else stays as it is.
    void openTyped();
    /// The folder mode turns the choose button off for files; it is on whenever everything
    /// selected exists.
    void updateChooseButton();
};

}  // namespace quillmere
