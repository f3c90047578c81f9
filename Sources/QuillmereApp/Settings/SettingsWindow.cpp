/*
 * Shows the settings as a sidebar of pages with the chosen page beside it. The model holds the
 * choice: a picked row is written to the model, and its settingsPageChanged signal then marks the
 * row and builds the page. Pages come from a map of factories, which callers may replace; one
 * without a factory is left out of the sidebar. listed_ ties sidebar rows to pages and has to keep
 * the order of the entries.
 */
#include "QuillmereApp/Settings/SettingsWindow.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "QuillmereApp/Settings/AISettingsPage.hpp"
#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"
#include "QuillmereApp/Settings/GeneralSettingsPage.hpp"
#include "QuillmereApp/Settings/ImportingSettingsPage.hpp"
#include "QuillmereApp/Settings/RecordingSettingsPage.hpp"
#include "QuillmereApp/Settings/RetentionSettingsPage.hpp"
#include "QuillmereApp/Settings/SettingsPages.hpp"
#include "QuillmereApp/Settings/SpeakersSettingsPage.hpp"
#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Views/SidebarPages.hpp"
#include "QuillmereUI/Widgets/FittingScrollArea.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// For pages whose constructor takes no services.
template <class Page> SettingsPageFactory plainFactory() {
    return [](AppModel& model, QWidget* parent) -> QWidget* { return new Page(model, parent); };
}

// The services are captured by value, so the factory can be called long after builtInPages() has
// returned, and once for every showing of the page.
template <class Page> SettingsPageFactory factory(SettingsServices services) {
    return [services](AppModel& model, QWidget* parent) -> QWidget* {
        return new Page(model, services, parent);
    };
}

}  // namespace

// The services are passed on as given, gaps included, because no model is known yet. The recording
// and retention pages fill them in their own constructors.
SettingsPageFactories SettingsWindow::builtInPages(SettingsServices services) {
    return {
        {SettingsPage::general, factory<GeneralSettingsPage>(services)},
        {SettingsPage::recording, factory<RecordingSettingsPage>(services)},
        {SettingsPage::transcription, factory<TranscriptionSettingsPage>(services)},
        {SettingsPage::importing, plainFactory<ImportingSettingsPage>()},
        {SettingsPage::speakers, plainFactory<SpeakersSettingsPage>()},
        {SettingsPage::retention, factory<RetentionSettingsPage>(services)},
        {SettingsPage::devices,
         [](AppModel& model, QWidget* parent) -> QWidget* {
             // The page grows with its devices: it scrolls within the window.
             auto* area = new FittingScrollArea(parent);
             area->setContent(new DevicesSettingsPage(model));
             return area;
         }},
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

    // entries and listed_ grow together, so row i of the sidebar is listed_[i]. With factories for
    // `general` and `retention` alone, `retention` is row 1, whatever its place among all pages.
    std::vector<SidebarPages::Entry> entries;
    for (SettingsPage page : allSettingsPages()) {
        auto factory = pages_.find(page);
        // A factory that is present but empty counts as missing; calling it would throw.
        if (factory == pages_.end() || !factory->second)
            continue;
        entries.push_back({qs(title(page)), qs(toRaw(page)), qs(symbol(page))});
        listed_.push_back(page);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (const auto& refusal = model_.writeRefusal()) {
        // Said where the settings are changed: a change here is not kept, and the field goes
        // back to what the library holds.
        QLabel* line =
            warningText(QStringLiteral(u"\u26A0\uFE0E ") +
                        qs("読み取り専用: " + *refusal + "（設定を変えても保存されません）"));
        line->setObjectName("writeRefusal");
        line->setContentsMargins(16, 8, 16, 8);
        layout->addWidget(line);
    }
    columns_ = new SidebarPages(entries);
    // The stretch of 1 gives the columns the spare height, and the lines above and below keep
    // their own.
    layout->addWidget(columns_, 1);
    // What a page's control could not do (a voice sample whose audio is gone) is told where it
    // was pressed. The library's read-only state, the one lasting notice, has its own line above.
    if (!model_.writeRefusal())
        layout->addWidget(new NoticeRow(model_.browser(), 8000, this));

    // Writes to the model and leaves the drawing to settingsPageChanged, so a click and a page
    // chosen elsewhere take the same path.
    connect(columns_, &SidebarPages::rowPicked, this, [this](int row) {
        // A row outside the list means no choice, and the check also guards the index below.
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
    // The model may already hold a page when the window is made, so the first drawing does not
    // wait for a signal.
    selectRow();
    showSelection();
}

QListWidget* SettingsWindow::sidebar() const { return columns_->sidebar(); }
QWidget* SettingsWindow::pageView() const { return columns_->pageView(); }
QLabel* SettingsWindow::pageTitle() const { return columns_->pageTitle(); }

// Gives -1 both for no chosen page and for one that is not listed. showSelection() falls back to
// `general` in those cases, so the page on view can differ from the marked row.
void SettingsWindow::selectRow() {
    int row = -1;
    if (const auto& page = model_.settingsPage()) {
        auto found = std::find(listed_.begin(), listed_.end(), *page);
        if (found != listed_.end())
            row = static_cast<int>(found - listed_.begin());
    }
    columns_->selectRow(row);
}

// Builds a new view at each call, even for the page already shown, so anything a page holds only
// in its widgets starts afresh.
void SettingsWindow::showSelection() {
    SettingsPage page = model_.settingsPage().value_or(SettingsPage::general);
    if (std::find(listed_.begin(), listed_.end(), page) == listed_.end())
        page = SettingsPage::general;
    shown_ = page;
    QWidget* view = nullptr;
    // The fallback `general` may itself have no factory. Then the view stays null and the title is
    // passed on alone.
    if (auto factory = pages_.find(page); factory != pages_.end() && factory->second) {
        view = factory->second(model_, nullptr);
        // A name the page gave itself is kept; otherwise it is made from the raw name, such as
        // "retentionPage".
        view->setObjectName(view->objectName().isEmpty() ? qs(toRaw(page)) + "Page"
                                                         : view->objectName());
    }
    columns_->showPage(qs(title(page)), view);
}

}  // namespace quillmere
