#pragma once

#include <QColor>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include "QuillmereUI/Widgets/FittingScrollArea.hpp"

class QAbstractButton;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace quillmere {

/// One section of a grouped form: an optional header line, a plate holding the rows, and an
/// optional footer line under it (a caption in the secondary colour, or controls of its own).
class FormSection : public QWidget {
public:
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

    /// A row with a label on the leading side and `value` after it, both centred vertically or
    /// both at the top.
    QWidget* addRow(const QString& label, QWidget* value, bool top = false);
    /// A row that is the widget alone.
    QWidget* addWidget(QWidget* widget);
    void setFooter(const QString& text);
    /// Rows in order (for the views' own checks).
    QVBoxLayout* rows() const { return rows_; }
    /// The header line (its title first); trailing controls go after a stretch.
    QHBoxLayout* headerLine() const { return headerLine_; }
    /// The footer line under the plate.
    QHBoxLayout* footerLine() const { return footerLine_; }

private:
    QHBoxLayout* headerLine_;
    QVBoxLayout* rows_;
    QHBoxLayout* footerLine_;
    QLabel* footer_ = nullptr;
};

/// A grouped form: sections one under another, scrolled when taller than the page. `clear()`
/// removes every section, so that a page can build its form again from the model.
class SettingsForm : public FittingScrollArea {
public:
    explicit SettingsForm(QWidget* parent = nullptr);

    FormSection* addSection(const QString& header = {});
    /// Adds a section (or any widget) made elsewhere.
    void addWidget(QWidget* widget);
    void clear();

private:
    QVBoxLayout* body_;
};

/// The orange of warnings about permissions and failures.
QColor warningColor();
/// The green of "it is in place" labels.
QColor okColor();

/// A wrapping caption text in the secondary colour, shown literally.
QLabel* captionText(const QString& text, QWidget* parent = nullptr);
/// A wrapping text in orange, in the given size.
QLabel* warningText(const QString& text, bool callout = false);
/// A symbol followed by a text, both in `color`.
QWidget* symbolLabel(const QString& symbol, const QString& text, const QColor& color,
                     bool callout = false);
/// The green "checkmark.circle.fill" label.
QWidget* okLabel(const QString& text);
/// A small busy indicator for a value not known yet.
QWidget* smallSpinner();
/// A determinate bar of `width` points showing `fraction` of 1.
QProgressBar* fractionBar(double fraction, int width);
/// A switch with a wrapping label.
QCheckBox* switchBox(const QString& text, bool on);
/// A horizontal row of widgets, centred vertically; `nullptr` stands for a flexible space.
QWidget* hRow(std::initializer_list<QWidget*> widgets, int spacing = 8);

}  // namespace quillmere
