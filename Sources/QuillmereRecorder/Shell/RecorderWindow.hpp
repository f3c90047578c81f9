#pragma once

#include <QWidget>

#include "QuillmereRecorder/RecorderModel.hpp"

class QLabel;
class QListWidget;

namespace quillmere {

struct RecorderContext;
class SidebarPages;

/// The recorder's main window: a sidebar listing the five pages in their fixed order and the
/// selected page beside it, under the page's title. The selection is the model's `page`, so the
/// menu and the welcome window can choose a page before they open the window, and the window
/// opens again on the page chosen last; no selection shows the recording page with no row
/// selected. Each page view is made anew whenever its page is shown. The context must outlive
/// the window.
class RecorderWindow : public QWidget {
    Q_OBJECT

public:
    explicit RecorderWindow(RecorderContext& context, QWidget* parent = nullptr);

    QListWidget* sidebar() const;
    /// The page on screen: the selection, or the recording page without one.
    RecorderPage shownPage() const { return shown_; }
    QWidget* pageView() const;
    QLabel* pageTitle() const;

private:
    void selectRow();
    void showSelection();

    RecorderContext& context_;
    SidebarPages* columns_ = nullptr;
    RecorderPage shown_ = RecorderPage::recording;
};

}  // namespace quillmere
