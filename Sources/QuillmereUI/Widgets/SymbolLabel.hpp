#pragma once

#include <QColor>
#include <QWidget>

#include "QuillmereUI/Widgets/ViewSupport.hpp"

class QLabel;

namespace quillmere {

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

}  // namespace quillmere
