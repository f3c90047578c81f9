#include "QuillmereUI/Desktop/FilesAndFoldersDialog.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>

namespace quillmere {

FilesAndFoldersDialog::FilesAndFoldersDialog(const QString& message, const QString& nameFilter,
                                             QWidget* parent)
    : QFileDialog(parent, message) {
    setOption(QFileDialog::DontUseNativeDialog, true);
    // The folder mode lists files too; its own accept refuses a selection that starts with a
    // file, so `accept` below takes what exists of the selection.
    setFileMode(QFileDialog::Directory);
    if (!nameFilter.isEmpty())
        setNameFilter(nameFilter);
    for (auto* view : findChildren<QAbstractItemView*>()) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        if (view->selectionModel())
            connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                    &FilesAndFoldersDialog::updateChooseButton, Qt::QueuedConnection);
    }
    if (auto* field = findChild<QLineEdit*>("fileNameEdit")) {
        connect(field, &QLineEdit::textChanged, this, &FilesAndFoldersDialog::updateChooseButton,
                Qt::QueuedConnection);
        // While the path completion is open, keys go to its popup, a window of its own that
        // the filter below never sees; the completion then hands Return to the field straight,
        // whose signal the file dialog takes as its choose button. Return in the field opens
        // the folder instead, wherever it came from.
        disconnect(field, &QLineEdit::returnPressed, this, nullptr);
        connect(field, &QLineEdit::returnPressed, this, &FilesAndFoldersDialog::openTyped);
    }
    connect(this, &QFileDialog::directoryEntered, this, &FilesAndFoldersDialog::updateChooseButton,
            Qt::QueuedConnection);
    // Enter reaches the focused child first and then the dialog's default button: it is taken
    // before either sees it.
    qApp->installEventFilter(this);
}

FilesAndFoldersDialog::~FilesAndFoldersDialog() { qApp->removeEventFilter(this); }

void FilesAndFoldersDialog::accept() {
    const auto chosen = selectedFiles();
    bool allExist = !chosen.isEmpty();
    for (const auto& path : chosen)
        allExist = allExist && QFileInfo::exists(path);
    if (allExist)
        QDialog::accept();
    else
        QFileDialog::accept();
}

void FilesAndFoldersDialog::updateChooseButton() {
    auto* box = findChild<QDialogButtonBox*>();
    if (!box)
        return;
    const auto chosen = selectedFiles();
    bool allExist = !chosen.isEmpty();
    for (const auto& path : chosen)
        allExist = allExist && QFileInfo::exists(path);
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QDialogButtonBox::AcceptRole)
            button->setEnabled(allExist);
}

bool FilesAndFoldersDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !isVisible())
        return false;
    const auto key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || (widget != this && !isAncestorOf(widget)))
        return false;
    openTyped();
    return true;
}

void FilesAndFoldersDialog::openTyped() {
    QString target;
    if (auto* field = findChild<QLineEdit*>("fileNameEdit"); field && !field->text().isEmpty()) {
        // A typed name may hold several quoted names: only a single one can be opened.
        const QString typed = field->text().trimmed();
        if (!typed.startsWith('"'))
            target = QDir(directory()).absoluteFilePath(QDir::fromNativeSeparators(typed));
    } else if (const auto chosen = selectedFiles(); chosen.size() == 1) {
        target = chosen.front();
    }
    if (target.isEmpty() || !QFileInfo(target).isDir())
        return;
    setDirectory(QDir::cleanPath(target));
    if (auto* field = findChild<QLineEdit*>("fileNameEdit"))
        field->clear();
}

}  // namespace quillmere
