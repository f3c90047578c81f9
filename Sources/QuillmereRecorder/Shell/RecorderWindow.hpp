#pragma once

#include <QWidget>

#include "QuillmereRecorder/RecorderModel.hpp"

class QLabel;
class QListWidget;
class QVBoxLayout;

namespace quillmere {

struct RecorderContext;

/// The recorder's main window: a sidebar listing the five pages in their fixed order and the
/// selected page beside it, under the page's title. The selection is the model's `page`, so the
/// menu and the welcome window can choose a page before they open the window, and the window
/// opens again on the page chosen last; no selection shows the recording page with no row
/// selected. Each page view is made anew whenever its page is shown.
class RecorderWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int sidebarMinimum = 170;
    static constexpr int sidebarIdeal = 190;
    static constexpr int sidebarMaximum = 240;

    explicit RecorderWindow(RecorderContext& context, QWidget* parent = nullptr);

    QListWidget* sidebar() const { return sidebar_; }
    /// The page on screen: the selection, or the recording page without one.
    RecorderPage shownPage() const { return shown_; }
    QWidget* pageView() const { return page_; }
    QLabel* pageTitle() const { return title_; }

private:
    void selectRow();
    void showSelection();

    RecorderContext& context_;
    QListWidget* sidebar_ = nullptr;
    QLabel* title_ = nullptr;
    QVBoxLayout* detail_ = nullptr;
    QWidget* page_ = nullptr;
    RecorderPage shown_ = RecorderPage::recording;
};

}  // namespace quillmere
