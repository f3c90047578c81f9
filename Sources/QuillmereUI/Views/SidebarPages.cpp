/*
 * Lays out a list of entries beside a titled page area. Picks only travel outwards: a change of
 * the list's current row is passed on as `rowPicked`, and nothing here swaps the page in answer.
 * The owner reacts by calling `showPage`, and uses `selectRow` to bring the list in line with its
 * own state.
 */
#include "QuillmereUI/Views/SidebarPages.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

class Sidebar : public QListWidget {
public:
    QSize sizeHint() const override {
        return {SidebarPages::sidebarIdeal, ColumnHeight::idealHeight};
    }
    // The zero height lets the window shrink below the ideal height, and the list then scrolls.
    QSize minimumSizeHint() const override { return {SidebarPages::sidebarMinimum, 0}; }
};

}  // namespace

SidebarPages::SidebarPages(const std::vector<Entry>& entries, QWidget* parent) : QWidget(parent) {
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
    for (const auto& entry : entries) {
        auto* item = new QListWidgetItem(settingsIcon(entry.symbol), entry.title);
        item->setData(Qt::UserRole, entry.raw);
        item->setData(Qt::UserRole + 1, entry.symbol);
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

    connect(sidebar_, &QListWidget::currentRowChanged, this, &SidebarPages::rowPicked);
}

void SidebarPages::selectRow(int row) {
    if (sidebar_->currentRow() == row)
        return;
    // With the list's signals blocked, this change does not come back as `rowPicked`, so an owner
    // that calls `selectRow` from its own update cannot start a loop.
    QSignalBlocker blocker(sidebar_);
    sidebar_->setCurrentRow(row);
    if (row < 0)
        sidebar_->clearSelection();
}

void SidebarPages::showPage(const QString& title, QWidget* view) {
    if (page_) {
        // `deleteLater` acts only once the event loop runs again, so the old page is hidden and
        // taken out of the layout now; otherwise both pages would share the column. `view` must
        // not be the page already shown, since that one is about to be deleted.
        page_->hide();
        detail_->removeWidget(page_);
        // Still our child until it goes, so that it never outlives the window (and what its
        // page was made with) when the window is deleted before the next turn of the loop.
        page_->deleteLater();
        page_ = nullptr;
    }
    title_->setText(title);
    page_ = view;
    if (page_)
        detail_->addWidget(page_, 1);
}

}  // namespace quillmere
