/*
 * Builds the frame of a form section and a small icon-with-text widget. A section stacks header,
 * plate and footer in one column and leaves them to be filled through its layouts, while the
 * symbol widget sets its size and stretch by whether its text wraps.
 */
#include "QuillmereApp/Views/PlateSection.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>

#include "QuillmereUI/Views/Symbols.hpp"
#include "QuillmereUI/Views/ViewSupport.hpp"

namespace quillmere {

PlateSection::PlateSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    headerLine_ = new QHBoxLayout;
    headerLine_->setContentsMargins(4, 0, 4, 0);
    // Without a header text the line is still added to the column, so headerLine() can take
    // controls later.
    if (!header.isEmpty()) {
        QLabel* title = plainLabel(header, TextStyle::body, true);
        title->setObjectName("sectionHeader");
        headerLine_->addWidget(title);
    }
    column->addLayout(headerLine_);

    auto* plate = new QFrame;
    plate->setObjectName("formPlate");
    // The selector names the object, so frames placed on the plate as rows do not inherit its
    // background and border.
    plate->setStyleSheet("QFrame#formPlate { background: rgba(127, 127, 127, 0.07);"
                         " border: 1px solid rgba(127, 127, 127, 0.22); border-radius: 8px; }");
    rows_ = new QVBoxLayout(plate);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(10);
    column->addWidget(plate);

    footerLine_ = new QHBoxLayout;
    footerLine_->setContentsMargins(4, 0, 4, 0);
    column->addLayout(footerLine_);
}

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, TextStyle style,
                         const QColor& color, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    const QFont font = fontFor(style);
    // The icon is as high as one line of the text, but at least 14 pixels.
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
    // Maximum keeps the widget from growing past its size hint; setWordWrap(true) loosens this.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

QString SymbolLabel::text() const { return text_->text(); }

// The cast relies on the constructor having installed a QHBoxLayout; another kind of layout there
// would break it.
void SymbolLabel::setWordWrap(bool wrap) {
    text_->setWordWrap(wrap);
    // A wrapped text takes the width it is given; a short one stays at its own size.
    static_cast<QBoxLayout*>(layout())->setStretchFactor(text_, wrap ? 1 : 0);
    setSizePolicy(wrap ? QSizePolicy::Preferred : QSizePolicy::Maximum,
                  wrap ? QSizePolicy::Preferred : QSizePolicy::Maximum);
}

QLabel* captionText(const QString& text, QWidget* parent) {
    QLabel* label = secondaryLabel(text, TextStyle::caption, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace quillmere
