#include "QuillmereApp/Settings/SettingsWindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "QuillmereApp/Settings/AISettingsPage.hpp"
#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"
#include "QuillmereApp/Settings/GeneralSettingsPage.hpp"
#include "QuillmereApp/Settings/ImportingSettingsPage.hpp"
#include "QuillmereApp/Settings/RecordingSettingsPage.hpp"
#include "QuillmereApp/Settings/RetentionSettingsPage.hpp"
#include "QuillmereApp/Settings/SettingsPages.hpp"
#include "QuillmereUI/Views/SettingsSymbols.hpp"
#include "QuillmereApp/Settings/SpeakersSettingsPage.hpp"
#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"
#include "QuillmereUI/Views/FieldStyle.hpp"
#include "QuillmereUI/Views/ViewSupport.hpp"

namespace quillmere {

namespace {

constexpr int sidebarMinimum = 170;
constexpr int sidebarIdeal = 190;
constexpr int sidebarMaximum = 240;

class Sidebar : public QListWidget {
public:
    QSize sizeHint() const override { return {sidebarIdeal, ColumnHeight::idealHeight}; }
    QSize minimumSizeHint() const override { return {sidebarMinimum, 0}; }
};

template <class Page> SettingsPageFactory plainFactory() {
    return [](AppModel& model, QWidget* parent) -> QWidget* { return new Page(model, parent); };
}

template <class Page> SettingsPageFactory factory(SettingsServices services) {
    return [services](AppModel& model, QWidget* parent) -> QWidget* {
        return new Page(model, services, parent);
    };
}

}  // namespace

SettingsPageFactories SettingsWindow::builtInPages(SettingsServices services) {
    return {
        {SettingsPage::general, factory<GeneralSettingsPage>(services)},
        {SettingsPage::recording, factory<RecordingSettingsPage>(services)},
        {SettingsPage::transcription, factory<TranscriptionSettingsPage>(services)},
        {SettingsPage::importing, plainFactory<ImportingSettingsPage>()},
        {SettingsPage::speakers, plainFactory<SpeakersSettingsPage>()},
        {SettingsPage::retention, factory<RetentionSettingsPage>(services)},
        {SettingsPage::devices, plainFactory<DevicesSettingsPage>()},
        {SettingsPage::ai, factory<AISettingsPage>(services)},
    };
}

SettingsWindow::SettingsWindow(AppModel& model, QWidget* parent)
    : SettingsWindow(model, builtInPages(), parent) {}

SettingsWindow::SettingsWindow(AppModel& model, SettingsPageFactories pages, QWidget* parent)
    : QWidget(parent), model_(model), pages_(std::move(pages)) {
    setObjectName("settings");
    setWindowTitle("設定");
    setMinimumSize(leastWidth, leastHeight);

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
    for (SettingsPage page : allSettingsPages()) {
        auto factory = pages_.find(page);
        if (factory == pages_.end() || !factory->second)
            continue;
        auto* item = new QListWidgetItem(settingsIcon(qs(symbol(page))), qs(title(page)));
        item->setData(Qt::UserRole, qs(toRaw(page)));
        item->setData(Qt::UserRole + 1, qs(symbol(page)));
        sidebar_->addItem(item);
        listed_.push_back(page);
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

    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0 || row >= static_cast<int>(listed_.size())) {
            model_.setSettingsPage(std::nullopt);
            return;
        }
        model_.setSettingsPage(listed_[static_cast<std::size_t>(row)]);
    });
    connect(&model_, &AppModel::settingsPageChanged, this, [this] {
        selectRow();
        showSelection();
    });
    selectRow();
    showSelection();
}

void SettingsWindow::selectRow() {
    int row = -1;
    if (const auto& page = model_.settingsPage()) {
        auto found = std::find(listed_.begin(), listed_.end(), *page);
        if (found != listed_.end())
            row = static_cast<int>(found - listed_.begin());
    }
    if (sidebar_->currentRow() != row) {
        QSignalBlocker blocker(sidebar_);
        sidebar_->setCurrentRow(row);
    }
}

void SettingsWindow::showSelection() {
    SettingsPage page = model_.settingsPage().value_or(SettingsPage::general);
    if (std::find(listed_.begin(), listed_.end(), page) == listed_.end())
        page = SettingsPage::general;
    if (page_) {
        page_->hide();
        detail_->removeWidget(page_);
        page_->setParent(nullptr);
        page_->deleteLater();
        page_ = nullptr;
    }
    shown_ = page;
    title_->setText(qs(title(page)));
    if (auto factory = pages_.find(page); factory != pages_.end() && factory->second) {
        page_ = factory->second(model_, nullptr);
        page_->setObjectName(page_->objectName().isEmpty() ? qs(toRaw(page)) + "Page"
                                                           : page_->objectName());
        detail_->addWidget(page_, 1);
    }
}

}  // namespace quillmere
