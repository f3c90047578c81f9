#pragma once

#include <QWidget>

class QLineEdit;

namespace quillmere {

/// The one look of single-line text fields: the plain field on a faint rounded plate with a thin
/// border, padded 7 points left and right and 5 above and below.
struct InputFieldStyle {
    /// Gives `field` this look (one line, text from the leading edge).
    static void apply(QLineEdit& field);
};

/// A browser column: as wide as it is given, any height from 0 with an ideal of 400 (an ideal,
/// not a minimum, so that a short screen never forces a tall window), its content at the top.
class ColumnHeight : public QWidget {
public:
    static constexpr int idealHeight = 400;
    explicit ColumnHeight(QWidget* content, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }
    QWidget* content() const { return content_; }

private:
    QWidget* content_;
};

/// Wraps `content` in a column with the height rule above.
ColumnHeight* columnHeight(QWidget* content);

}  // namespace quillmere
