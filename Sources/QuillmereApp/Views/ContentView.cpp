/*
 * Runs the main window around the shared ShellContext. The constructor chooses between an error
 * page and the browser with its toolbar; on the error path the browser, bar and action pointers
 * stay null. Dropped local files pass from dropEvent() to drop(), which expands them and hands
 * them to the context's import hook. Showing the window schedules the first-run guide if it is
 * unfinished, opens the report window if records wait, and then calls the mainShown hook.
 */
#include "QuillmereApp/Views/ContentView.hpp"

#include <QAction>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QShowEvent>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereApp/Views/OnboardingView.hpp"
#include "QuillmereApp/Views/ProcessingBar.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"

namespace quillmere {

namespace {

// The error is shown as plain text, so markup in it appears literally, and it can be selected for
// copying.
QWidget* makeErrorPage(const std::string& error) {
    auto* page = new QWidget;
    page->setObjectName("errorPage");
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    auto* icon = new QLabel;
    icon->setPixmap(Symbols::icon("exclamationmark.triangle").pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel("データを開けません");
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    auto* description = new QLabel(QString::fromStdString(error));
    description->setTextFormat(Qt::PlainText);
    description->setObjectName("errorDescription");
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignCenter);
    description->setForegroundRole(QPalette::PlaceholderText);
    description->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(icon);
    column->addWidget(title);
    column->addWidget(description);
    column->addStretch(1);
    return page;
}

}  // namespace

// A count of 0 or less gives the empty symbol and the general tooltip; 3 gives the filled symbol
// and a tooltip with "3件".
ContentView::TrashLook ContentView::trashLook(std::int64_t count) {
    if (count < 1)
        return {"trash", "ゴミ箱（消した会話は30日のあいだ戻せます）"};
    return {"trash.fill", "ゴミ箱（" + QString::number(count) + "件。30日のあいだ戻せます）"};
}

ContentView::ContentView(ShellContext& context, bool snapshot, QWidget* parent)
    : QMainWindow(parent), context_(context), snapshot_(snapshot) {
    setAcceptDrops(true);
    AppModel& model = context_.model;
    // Drops are already accepted by now, so drop() has to check for itself that the library is
    // usable.
    if (const auto& error = model.startupError()) {
        errorPage_ = makeErrorPage(*error);
        setCentralWidget(errorPage_);
        return;
    }
    bar_ = new ProcessingBar(context_);
    browser_ =
        new ConversationBrowserView(model.browser(), context_.defaults, "Quillmere",
                                    "上の検索欄で、すべての録音を横断して探せます", nullptr, bar_);
    setCentralWidget(browser_);

    toolbar_ = addToolBar("Quillmere");
    toolbar_->setObjectName("mainToolbar");
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    import_ = toolbar_->addAction(Symbols::icon("square.and.arrow.down"), "取り込む");
    import_->setToolTip("音声ファイルを取り込む（ドラッグ＆ドロップでも取り込めます）");
    connect(import_, &QAction::triggered, this, [this] {
        if (context_.hooks.chooseFiles)
            context_.hooks.chooseFiles(context_.model, this);
    });
    trash_ = toolbar_->addAction("ゴミ箱");
    connect(trash_, &QAction::triggered, this, [this] { context_.openWindow("trash", false); });
    connect(&model, &AppModel::trashCountChanged, this, &ContentView::refreshTrash);
    refreshTrash();
}

void ContentView::refreshTrash() {
    if (!trash_)
        return;
    const TrashLook look = trashLook(context_.model.trashCount());
    trash_->setIcon(Symbols::icon(look.symbol));
    trash_->setToolTip(look.toolTip);
    // The symbol's name is kept on the action because it cannot be read back from the icon.
    trash_->setData(look.symbol);
}

// Does nothing without a store and a pipeline. Without an expand hook the file list stays empty,
// so the user gets the notice that no audio was found.
void ContentView::drop(const std::vector<std::filesystem::path>& items) {
    AppModel& model = context_.model;
    if (!model.store() || !model.pipeline())
        return;
    auto files =
        context_.hooks.expand ? context_.hooks.expand(items) : std::vector<std::filesystem::path>();
    if (files.empty()) {
        model.browser().setNotice("音声ファイルが見つかりません");
        return;
    }
    if (context_.hooks.importFiles)
        context_.hooks.importFiles(model, std::move(files));
}

void ContentView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

// Move events are answered by the same test as the enter event, so the drop stays possible while
// the pointer moves over the window.
void ContentView::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ContentView::dropEvent(QDropEvent* event) {
    std::vector<std::filesystem::path> items;
    // Links that are not local files are skipped, since they have no path to import.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            items.emplace_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    drop(items);
}

void ContentView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (snapshot_ || event->spontaneous())
        return;
    // The zero timer lets this show event finish first, so the guide opens over a window that is
    // already shown.
    if (!context_.defaults.boolValue(onboardedKey))
        QTimer::singleShot(0, this, &ContentView::presentOnboarding);
    if (!context_.model.reporter().pending().empty())
        context_.openWindow("report", false);
    if (context_.mainShown)
        context_.mainShown();
}

void ContentView::presentOnboarding() {
    // Two quick shows can queue two calls, so both conditions are tested again here. sheet_ is a
    // QPointer and turns null when the closed dialog deletes itself, which lets the guide be
    // presented again.
    if (sheet_ || context_.defaults.boolValue(onboardedKey))
        return;
    auto* sheet = new QDialog(this, Qt::Sheet);
    sheet->setObjectName("onboarding");
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle("Quillmere へようこそ");
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // Only finishing the guide sets the key. Closing the dialog another way leaves it unset, and
    // the guide returns the next time the window is shown.
    layout->addWidget(new OnboardingView(context_, [this, sheet] {
        context_.defaults.setBool(onboardedKey, true);
        sheet->accept();
    }));
    sheet_ = sheet;
    sheet->open();
}

}  // namespace quillmere
