#pragma once

#include <QString>
#include <QWidget>

#include <vector>

class QLabel;
class QListWidget;
class QVBoxLayout;

namespace quillmere {

/// The two columns of a window with pages: a sidebar listing the pages (at least 170, ideally
/// 190, at most 240 points wide) and, beside it, the page shown under its title. Both columns
/// take any height with an ideal of 400. The owner keeps the selection in its model: it hears
/// the user's picks through `rowPicked` and shows the model's page with `selectRow` and
/// `showPage`.
class SidebarPages : public QWidget {
    Q_OBJECT

public:
    static constexpr int sidebarMinimum = 170;
    static constexpr int sidebarIdeal = 190;
    static constexpr int sidebarMaximum = 240;

    /// One sidebar row: its label, the raw name (item data `Qt::UserRole`) and the symbol
    /// (`Qt::UserRole + 1`).
    struct Entry {
        QString title;
        QString raw;
        QString symbol;
    };

    explicit SidebarPages(const std::vector<Entry>& entries, QWidget* parent = nullptr);

    QListWidget* sidebar() const { return sidebar_; }
    QLabel* pageTitle() const { return title_; }
    QWidget* pageView() const { return page_; }

    /// Selects `row` (-1: none) without reporting it as a pick.
    void selectRow(int row);
    /// Puts `view` (may be null) under `title` in place of the page shown, which is deleted.
    void showPage(const QString& title, QWidget* view);

signals:
    /// The user picked `row`, or cleared the selection (-1).
    void rowPicked(int row);

private:
    QListWidget* sidebar_ = nullptr;
    QLabel* title_ = nullptr;
    QVBoxLayout* detail_ = nullptr;
    QWidget* page_ = nullptr;
};

}  // namespace quillmere
