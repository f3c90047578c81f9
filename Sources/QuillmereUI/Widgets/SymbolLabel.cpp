/*
 * Lays out an icon label and a text label in one row, aligned at their tops. The icon comes from
 * Symbols::icon() as a fixed pixmap, made once in the constructor, while the text label keeps the
 * text itself.
 */
#include "QuillmereUI/Widgets/SymbolLabel.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QFontMetrics>
#include <QLabel>

#include "QuillmereUI/Widgets/Symbols.hpp"

namespace quillmere {

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, TextStyle style,
                         const QColor& color, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    const QFont font = fontFor(style);
    // The icon is as high as a line of text but at least 14: a font height of 11 gives 14, and 19
    // gives 19.
    const int size = std::max(14, QFontMetrics(font).height());
    icon_ = new QLabel;
    icon_->setPixmap(Symbols::icon(symbol, color).pixmap(size, size));
    icon_->setAlignment(Qt::AlignTop);
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = plainLabel(text, style);
    if (color.isValid())
        setTextColor(*text_, color);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(text_, 0, Qt::AlignTop);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

QString SymbolLabel::text() const { return text_->text(); }

void SymbolLabel::setWordWrap(bool wrap) {
    text_->setWordWrap(wrap);
    // A wrapped text takes the width it is given; a short one stays at its own size.
    static_cast<QBoxLayout*>(layout())->setStretchFactor(text_, wrap ? 1 : 0);
    // Maximum stops the label at its size hint; Preferred lets a wrapped one grow.
    setSizePolicy(wrap ? QSizePolicy::Preferred : QSizePolicy::Maximum,
                  wrap ? QSizePolicy::Preferred : QSizePolicy::Maximum);
}

}  // namespace quillmere
