#pragma once

#include <QLabel>

namespace quillmere {

/// A one-line label that shortens its text in the middle when the room is too narrow, so that
/// both ends of a long name or path stay readable. The full text is its tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

}  // namespace quillmere
