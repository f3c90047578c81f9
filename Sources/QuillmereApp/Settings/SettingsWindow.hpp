#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Settings/SettingsServices.hpp"

class QLabel;
class QListWidget;

namespace quillmere {

class SidebarPages;

/// Makes the view of one settings page for the model.
using SettingsPageFactory = std::function<QWidget*(AppModel& model, QWidget* parent)>;
using SettingsPageFactories = std::map<SettingsPage, SettingsPageFactory>;

/// The settings window: a sidebar that lists the pages in their fixed order and the selected
/// page beside it, under the page's title. The selection is the model's `settingsPage`, so the
/// window opens again on the page chosen last; no selection shows the general page. Each page is
/// made anew whenever it is shown, so nothing a page holds survives a switch. Pages come from a
/// table of factories; a page without a factory is left out of the sidebar.
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int leastWidth = 820;
    static constexpr int leastHeight = 560;

    /// The factories of the general, recording, transcription, retention and AI pages over
    /// `services`; the importing, speakers and devices pages are added by whoever builds them.
    static SettingsPageFactories builtInPages(SettingsServices services = {});

    SettingsWindow(AppModel& model, SettingsPageFactories pages, QWidget* parent = nullptr);
    /// With the built-in pages only.
    explicit SettingsWindow(AppModel& model, QWidget* parent = nullptr);

    QListWidget* sidebar() const;
    /// The page on screen: the selection, or the general page without one (or when the
    /// selected page has no factory).
    SettingsPage shownPage() const { return shown_; }
    QWidget* pageView() const;
    QLabel* pageTitle() const;

private:
    void showSelection();
    void selectRow();

    AppModel& model_;
    SettingsPageFactories pages_;
    std::vector<SettingsPage> listed_;
    SidebarPages* columns_ = nullptr;
    SettingsPage shown_ = SettingsPage::general;
};

}  // namespace quillmere
