#include "QuillmereUI/Widgets/FieldStyle.hpp"

#include <QLineEdit>
#include <QVBoxLayout>

namespace quillmere {

void InputFieldStyle::apply(QLineEdit& field) {
    // The text colour at low opacity reads on light and dark panels alike.
    const QColor text = field.palette().color(QPalette::Text);
    auto rgba = [&](double alpha) {
        return QString("rgba(%1, %2, %3, %4)")
            .arg(text.red())
            .arg(text.green())
            .arg(text.blue())
            .arg(alpha);
    };
    field.setFrame(false);
    field.setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    field.setStyleSheet(QString("QLineEdit { padding: 5px 7px; border-radius: 6px;"
                                " border: 1px solid %1; background: %2; }")
                            .arg(rgba(0.28), rgba(0.06)));
}

ColumnHeight::ColumnHeight(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The content fills the column up to its own maximum height and then sits at the top.
    layout->addWidget(content, 1);
    content->setSizePolicy(content->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    content->setMinimumSize(0, 0);
}

QSize ColumnHeight::sizeHint() const { return {content_->sizeHint().width(), idealHeight}; }

ColumnHeight* columnHeight(QWidget* content) { return new ColumnHeight(content); }

}  // namespace quillmere
