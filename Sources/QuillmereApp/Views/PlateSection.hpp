#pragma once

#include <QColor>
#include <QWidget>

#include "QuillmereUI/Views/ViewSupport.hpp"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace quillmere {

/// One section of a grouped form (the speaker views' look): an optional header line, a rounded
/// plate that holds the rows one under the other, and an optional footer under the plate.
class PlateSection : public QWidget {
public:
    explicit PlateSection(const QString& header = {}, QWidget* parent = nullptr);

    /// The rows on the plate.
    QVBoxLayout* rows() const { return rows_; }
    /// The header line (its title first); trailing controls go after a stretch.
    QHBoxLayout* headerLine() const { return headerLine_; }
    /// The footer line under the plate, hidden while it holds nothing visible.
    QHBoxLayout* footerLine() const { return footerLine_; }

private:
    QHBoxLayout* headerLine_;
    QVBoxLayout* rows_;
    QHBoxLayout* footerLine_;
};

/// A symbol followed by a text, both in one colour (the text colour when none is given).
class SymbolLabel : public QWidget {
public:
    SymbolLabel(const QString& symbol, const QString& text, TextStyle style,
                const QColor& color = {}, QWidget* parent = nullptr);
    QString symbol() const { return symbol_; }
    QString text() const;
    /// Wraps the text onto as many lines as it needs.
    void setWordWrap(bool wrap);

private:
    QString symbol_;
    QLabel* icon_;
    QLabel* text_;
};

/// A wrapped caption-sized text in the secondary colour, shown literally.
QLabel* captionText(const QString& text, QWidget* parent = nullptr);

}  // namespace quillmere
