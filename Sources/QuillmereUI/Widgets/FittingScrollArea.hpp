#pragma once

#include <QScrollArea>

namespace quillmere {

/// A scroll area whose content is as tall as its wrapped texts need at the area's width. A plain
/// scroll area gives its content no more than the content's minimum height, which knows nothing
/// of wrapped texts, and squeezes them; this one scrolls instead. Content that cannot be made as
/// narrow as the area keeps its least width and scrolls sideways.
class FittingScrollArea : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* parent = nullptr);
    /// Puts `content` in the area (it takes the area's width).
    void setContent(QWidget* content);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
};

}  // namespace quillmere
