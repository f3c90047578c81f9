/*
 * Ties the sidebar to the model's page in one direction: a picked row only sets the page on the
 * model, and the model's `pageChanged` then selects the row and builds the page view. A page set
 * elsewhere, as by `RecorderContext::openPage`, takes the same path as a click. Entries, click
 * handler and `selectRow` all number the rows by `allCases<RecorderPage>()`, so they must keep
 * using the same list.
 */
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"

#include <QVBoxLayout>

#include <vector>

#include "QuillmereRecorder/Pages/MirrorView.hpp"
#include "QuillmereRecorder/Pages/NotificationsView.hpp"
#include "QuillmereRecorder/Pages/PairingView.hpp"
#include "QuillmereRecorder/Pages/RecordingView.hpp"
#include "QuillmereRecorder/Pages/SendFilesView.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"
#include "QuillmereUI/Views/SidebarPages.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

QWidget* makePage(RecorderPage page, RecorderContext& context) {
    switch (page) {
    case RecorderPage::recording:
        return new RecordingView(context);
    case RecorderPage::pairing:
        return new PairingView(context);
    case RecorderPage::sendFiles:
        return new SendFilesView(context);
    case RecorderPage::mirror:
        return new MirrorView(context);
    case RecorderPage::notifications:
        return new NotificationsView(context);
    }
    // Reached only by a value outside the named cases; the texts from `info` fall back to
    // recording too.
    return new RecordingView(context);
}

std::vector<SidebarPages::Entry> entries() {
    std::vector<SidebarPages::Entry> list;
    for (RecorderPage page : allCases<RecorderPage>())
        list.push_back({qs(title(page)), qs(toRaw(page)), qs(symbol(page))});
    return list;
}

}  // namespace

RecorderWindow::RecorderWindow(RecorderContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    columns_ = new SidebarPages(entries());
    layout->addWidget(columns_);

    RecorderModel& model = context_.model;
    connect(columns_, &SidebarPages::rowPicked, this, [&model](int row) {
        const auto pages = allCases<RecorderPage>();
        // Row 3 sets the mirror page; -1 or a row past the end clears the page, and the recording
        // page is then shown.
        if (row < 0 || row >= static_cast<int>(pages.size())) {
            model.setPage(std::nullopt);
            return;
        }
        model.setPage(pages[static_cast<std::size_t>(row)]);
    });
    connect(&model, &RecorderModel::pageChanged, this, [this] {
        selectRow();
        showSelection();
    });
    // The signal reports later changes only, so the page chosen before the window existed is shown
    // here.
    selectRow();
    showSelection();
}

QListWidget* RecorderWindow::sidebar() const { return columns_->sidebar(); }
QWidget* RecorderWindow::pageView() const { return columns_->pageView(); }
QLabel* RecorderWindow::pageTitle() const { return columns_->pageTitle(); }

void RecorderWindow::selectRow() {
    // Stays -1 when the model has no page, which leaves no row selected.
    int row = -1;
    if (const auto page = context_.model.page()) {
        const auto pages = allCases<RecorderPage>();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (pages[i] == *page)
                row = static_cast<int>(i);
        }
    }
    columns_->selectRow(row);
}

void RecorderWindow::showSelection() {
    shown_ = context_.model.page().value_or(RecorderPage::recording);
    QWidget* view = makePage(shown_, context_);
    // A view that named itself keeps its name; otherwise the mirror page, for example, becomes
    // "mirrorPage".
    if (view->objectName().isEmpty())
        view->setObjectName(qs(toRaw(shown_)) + "Page");
    columns_->showPage(qs(title(shown_)), view);
}

}  // namespace quillmere
