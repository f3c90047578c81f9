#include "QuillmereUI/Widgets/FittingScrollArea.hpp"

#include <QEvent>
#include <QLayout>

#include <algorithm>

namespace quillmere {

FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Rows wrap their texts to the width; only content that cannot be made narrower (a row of
    // controls) scrolls sideways, rather than being cut off at the right.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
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
    // The width the content gets: the viewport's, or more where the content cannot shrink to it.
    const int least = content->layout() ? content->layout()->totalMinimumSize().width()
                                        : content->minimumSizeHint().width();
    const int width = std::max(viewport()->width(), least);
    const int height = content->layout() ? content->layout()->totalHeightForWidth(width)
                                         : content->heightForWidth(width);
    if (height > 0 && content->minimumHeight() != height)
        content->setMinimumHeight(height);
}

}  // namespace quillmere
