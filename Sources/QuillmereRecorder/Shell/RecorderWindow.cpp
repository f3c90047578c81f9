#include "QuillmereRecorder/Shell/RecorderWindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "QuillmereRecorder/Pages/MirrorView.hpp"
#include "QuillmereRecorder/Pages/NotificationsView.hpp"
#include "QuillmereRecorder/Pages/PairingView.hpp"
#include "QuillmereRecorder/Pages/RecordingView.hpp"
#include "QuillmereRecorder/Pages/SendFilesView.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"
#include "QuillmereUI/Views/FieldStyle.hpp"
#include "QuillmereUI/Views/SettingsSymbols.hpp"
#include "QuillmereUI/Views/ViewSupport.hpp"

namespace quillmere {

namespace {

class Sidebar : public QListWidget {
public:
    QSize sizeHint() const override {
        return {RecorderWindow::sidebarIdeal, ColumnHeight::idealHeight};
    }
    QSize minimumSizeHint() const override { return {RecorderWindow::sidebarMinimum, 0}; }
};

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
    return new RecordingView(context);
}

}  // namespace

RecorderWindow::RecorderWindow(RecorderContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    sidebar_ = new Sidebar;
    sidebar_->setObjectName("sidebar");
    sidebar_->setMinimumWidth(sidebarMinimum);
    sidebar_->setMaximumWidth(sidebarMaximum);
    sidebar_->setIconSize({16, 16});
    sidebar_->setSpacing(1);
    sidebar_->setStyleSheet("QListWidget::item { padding: 3px 4px; }");
    for (RecorderPage page : allCases<RecorderPage>()) {
        auto* item = new QListWidgetItem(settingsIcon(qs(symbol(page))), qs(title(page)));
        item->setData(Qt::UserRole, qs(toRaw(page)));
        item->setData(Qt::UserRole + 1, qs(symbol(page)));
        sidebar_->addItem(item);
    }
    columns->addWidget(sidebar_);

    auto* detail = new QWidget;
    detail->setObjectName("detail");
    detail_ = new QVBoxLayout(detail);
    detail_->setContentsMargins(0, 12, 0, 0);
    detail_->setSpacing(6);
    title_ = plainLabel({}, TextStyle::title2, true);
    title_->setObjectName("pageTitle");
    title_->setContentsMargins(20, 0, 20, 0);
    detail_->addWidget(title_);
    columns->addWidget(columnHeight(detail), 1);

    RecorderModel& model = context_.model;
    connect(sidebar_, &QListWidget::currentRowChanged, this, [&model](int row) {
        const auto pages = allCases<RecorderPage>();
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
    selectRow();
    showSelection();
}

void RecorderWindow::selectRow() {
    int row = -1;
    if (const auto page = context_.model.page()) {
        const auto pages = allCases<RecorderPage>();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (pages[i] == *page)
                row = static_cast<int>(i);
        }
    }
    if (sidebar_->currentRow() != row) {
        QSignalBlocker blocker(sidebar_);
        sidebar_->setCurrentRow(row);
        if (row < 0)
            sidebar_->clearSelection();
    }
}

void RecorderWindow::showSelection() {
    const RecorderPage page = context_.model.page().value_or(RecorderPage::recording);
    if (page_) {
        page_->hide();
        detail_->removeWidget(page_);
        page_->setParent(nullptr);
        page_->deleteLater();
        page_ = nullptr;
    }
    shown_ = page;
    title_->setText(qs(title(page)));
    page_ = makePage(page, context_);
    if (page_->objectName().isEmpty())
        page_->setObjectName(qs(toRaw(page)) + "Page");
    detail_->addWidget(page_, 1);
}

}  // namespace quillmere
