/*
 * Keeps the full text apart from the shortened one that QLabel holds, and cuts it afresh from the
 * full text on each resize, so a label that widens regains its letters.
 */
#include "QuillmereUI/Widgets/ElidedLabel.hpp"

#include <QFontMetrics>
#include <QResizeEvent>

#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // Ignoring the width hint lets a layout make the label narrower than its text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(plainToolTip(text));
    elide();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4,
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // Without a width yet, the text's own width is used and nothing is cut.
    const int room = width() > 0 ? width() : fontMetrics().horizontalAdvance(full_);
    QLabel::setText(fontMetrics().elidedText(full_, mode_, room));
}

}  // namespace quillmere
