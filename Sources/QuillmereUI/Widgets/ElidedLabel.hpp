#pragma once

#include <QLabel>

namespace quillmere {

/// A one-line label that shortens its text when the room is too narrow: in the middle by default,
/// so that both ends of a long name or path stay readable, or at the end for running text. The
/// full text is its tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr,
                         Qt::TextElideMode mode = Qt::ElideMiddle);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
    Qt::TextElideMode mode_;
};

}  // namespace quillmere
