#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <vector>

class QAction;
class QDialog;
class QToolBar;

namespace quillmere {

class ConversationBrowserView;
class ProcessingBar;
struct ShellContext;

/// The main window's content: the conversation browser with the processing bar under the list and
/// two toolbar buttons (import, trash), or, when the library could not be opened, a page with the
/// error and no toolbar. The whole window takes dropped audio files and folders and imports them.
/// Each time it is shown it presents the first-run guide until that was finished once, and opens
/// the problem report while crash or hang records wait.
class ContentView : public QMainWindow {
    Q_OBJECT

public:
    /// The defaults key that remembers the finished first-run guide.
    static constexpr const char* onboardedKey = "onboarded";

    /// `snapshot`: drawn for a picture, without the guide, the report window or the URL handler.
    explicit ContentView(ShellContext& context, bool snapshot = false, QWidget* parent = nullptr);

    /// The trash button's symbol and tooltip for a number of conversations in the trash.
    struct TrashLook {
        QString symbol;
        QString toolTip;
        bool operator==(const TrashLook&) const = default;
    };
    static TrashLook trashLook(std::int64_t count);

    /// Imports the audio files among `items` (what a drop does).
    void drop(const std::vector<std::filesystem::path>& items);

    QToolBar* toolbar() const { return toolbar_; }
    QAction* importAction() const { return import_; }
    QAction* trashAction() const { return trash_; }
    /// The error page, or null while the browser is shown.
    QWidget* errorPage() const { return errorPage_; }
    ConversationBrowserView* browserView() const { return browser_; }
    ProcessingBar* processingBar() const { return bar_; }
    /// The first-run guide while it is presented.
    QDialog* onboardingSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refreshTrash();
    void presentOnboarding();

    ShellContext& context_;
    bool snapshot_;
    QToolBar* toolbar_ = nullptr;
    QAction* import_ = nullptr;
    QAction* trash_ = nullptr;
    QWidget* errorPage_ = nullptr;
    ConversationBrowserView* browser_ = nullptr;
    ProcessingBar* bar_ = nullptr;
    QPointer<QDialog> sheet_;
};

}  // namespace quillmere
