/*
 * Sets the content's minimum height to what it needs at the viewport's width, so that wrapped
 * texts are not squeezed. New content, its layout requests and a resize of the area all lead to
 * fitHeight. The height is measured afresh each time.
 */
#include "QuillmereUI/Views/FittingScrollArea.hpp"

#include <QEvent>
#include <QLayout>

namespace quillmere {

FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Rows wrap their texts to the width instead of scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void FittingScrollArea::setContent(QWidget* content) {
    setWidget(content);
    content->installEventFilter(this);
    fitHeight();
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        fitHeight();
    return QScrollArea::eventFilter(watched, event);
}

void FittingScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    fitHeight();
}

void FittingScrollArea::fitHeight() {
    QWidget* content = widget();
    if (!content)
        return;
    const int width = viewport()->width();
    const int height = content->layout() ? content->layout()->totalHeightForWidth(width)
                                         : content->heightForWidth(width);
    // A widget without a height for its width reports -1, which is passed over. Skipping an equal
    // height lets the layout requests settle.
    if (height > 0 && content->minimumHeight() != height)
        content->setMinimumHeight(height);
}

}  // namespace quillmere
