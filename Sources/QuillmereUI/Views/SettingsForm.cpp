/*
 * Builds the settings pages: a scrolling column of titled sections, each a plate of rows with an
 * optional footer, and the small labels and bars that go into them. The form's column ends in a
 * stretch that has to stay the last item, and adding and clearing both count on it. The helper
 * functions return new widgets, mostly without a parent, which belong to the layout's widget once
 * they are added.
 */
#include "QuillmereUI/Views/SettingsForm.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The line is kept even without a header text; only the title is left out.
    headerLine_ = new QHBoxLayout;
    headerLine_->setContentsMargins(0, 0, 0, 0);
    if (!header.isEmpty()) {
        QLabel* title = plainLabel(header, TextStyle::subheadline, true);
        title->setObjectName("sectionHeader");
        headerLine_->addWidget(title);
    }
    column->addLayout(headerLine_);
    auto* plate = new QFrame;
    plate->setObjectName("sectionPlate");
    plate->setFrameShape(QFrame::StyledPanel);
    plate->setAutoFillBackground(true);
    QPalette palette = plate->palette();
    // The plate fills itself with its Window colour, so that role is given the Base colour to set
    // it off from the form.
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    plate->setPalette(palette);
    rows_ = new QVBoxLayout(plate);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(10);
    column->addWidget(plate);
    footerLine_ = new QHBoxLayout;
    footerLine_->setContentsMargins(4, 0, 4, 0);
    column->addLayout(footerLine_);
}

// The stretch between label and value pushes the value to the right edge. The row is returned so
// that a caller can hide or change it as a whole. With top set, the label stays beside the first
// line of a tall value.
QWidget* FormSection::addRow(const QString& label, QWidget* value, bool top) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    QLabel* title = plainLabel(label);
    title->setObjectName("rowLabel");
    const Qt::Alignment alignment = top ? Qt::AlignTop : Qt::AlignVCenter;
    line->addWidget(title, 0, alignment);
    line->addStretch(1);
    // A text value (a reason, a path) wraps in the room the row has instead of widening the
    // whole form; a short one keeps its one line. A label that shortens itself is left alone.
    if (auto* text = qobject_cast<QLabel*>(value);
        text && text->pixmap().isNull() &&
        text->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) {
        text->setWordWrap(true);
    }
    line->addWidget(value, 0, alignment);
    rows_->addWidget(row);
    return row;
}

QWidget* FormSection::addWidget(QWidget* widget) {
    rows_->addWidget(widget);
    return widget;
}

// The label is made on the first call, so a section without a footer has none. It goes in at the
// front and takes the spare width, ahead of anything else in that line; later calls only change
// its text.
void FormSection::setFooter(const QString& text) {
    if (!footer_) {
        footer_ = captionText(text);
        footer_->setObjectName("sectionFooter");
        footerLine_->insertWidget(0, footer_, 1);
    }
    footer_->setText(text);
}

SettingsForm::SettingsForm(QWidget* parent) : FittingScrollArea(parent) {
    auto* content = new QWidget;
    body_ = new QVBoxLayout(content);
    body_->setContentsMargins(20, 16, 20, 16);
    body_->setSpacing(18);
    body_->addStretch(1);
    // The layout has to be in place by now, because setContent measures the height through it at
    // once.
    setContent(content);
}

FormSection* SettingsForm::addSection(const QString& header) {
    auto* section = new FormSection(header);
    addWidget(section);
    return section;
}

void SettingsForm::addWidget(QWidget* widget) {
    // Before the closing stretch, which keeps the sections at the top.
    body_->insertWidget(body_->count() - 1, widget);
}

// Three sections and the stretch count 4, so the loop runs three times and leaves the stretch.
void SettingsForm::clear() {
    while (body_->count() > 1) {
        QLayoutItem* item = body_->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // Hiding and detaching take the widget out of the form at once, while deleteLater lets
            // a handler of that same widget, which may have called clear, return first.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt hands over the item, and deleting it does not delete its widget.
        delete item;
    }
}

QColor warningColor() { return QColor(0xE0, 0x7B, 0x00); }
QColor okColor() { return QColor(0x2E, 0x9E, 0x44); }

QLabel* captionText(const QString& text, QWidget* parent) {
    QLabel* label = secondaryLabel(text, TextStyle::caption, parent);
    label->setWordWrap(true);
    return label;
}

QLabel* warningText(const QString& text, bool callout) {
    QLabel* label = plainLabel(text, callout ? TextStyle::callout : TextStyle::body);
    label->setWordWrap(true);
    setTextColor(*label, warningColor());
    return label;
}

QWidget* symbolLabel(const QString& symbol, const QString& text, const QColor& color,
                     bool callout) {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* mark = new QLabel;
    mark->setObjectName("symbol");
    // The name cannot be read back from the pixmap, so it is kept as a property.
    mark->setProperty("symbol", symbol);
    mark->setPixmap(settingsIcon(symbol, color).pixmap(16, 16));
    line->addWidget(mark, 0, Qt::AlignTop);
    QLabel* words = plainLabel(text, callout ? TextStyle::callout : TextStyle::body);
    words->setObjectName("symbolText");
    words->setWordWrap(true);
    setTextColor(*words, color);
    line->addWidget(words, 1);
    return box;
}

QWidget* okLabel(const QString& text) {
    QWidget* label = symbolLabel("checkmark.circle.fill", text, okColor());
    // Renames only the outer box; the mark and the words inside keep their own names.
    label->setObjectName("okLabel");
    return label;
}

QWidget* smallSpinner() {
    auto* bar = new QProgressBar;
    bar->setObjectName("spinner");
    // An empty range shows endless activity, with no end to reach.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 10);
    return bar;
}

QProgressBar* fractionBar(double fraction, int width) {
    auto* bar = new QProgressBar;
    bar->setObjectName("fractionBar");
    bar->setRange(0, 1000);
    // Values outside 0 to 1 are held to the ends, and the rest is cut, not rounded, to
    // thousandths: 0.4567 gives 456, and 1.7 gives 1000.
    bar->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
    bar->setTextVisible(false);
    bar->setFixedWidth(width);
    return bar;
}

QCheckBox* switchBox(const QString& text, bool on) {
    auto* box = new QCheckBox(text);
    box->setChecked(on);
    return box;
}

// A null entry stands for a stretch: {a, nullptr, b} puts a at the left edge and b at the right.
QWidget* hRow(std::initializer_list<QWidget*> widgets, int spacing) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(spacing);
    for (QWidget* widget : widgets) {
        if (!widget) {
            line->addStretch(1);
            continue;
        }
        // A wrapping text takes the room there is before it wraps.
        auto* label = qobject_cast<QLabel*>(widget);
        line->addWidget(widget, label && label->wordWrap() ? 10 : 0, Qt::AlignVCenter);
    }
    return row;
}

}  // namespace quillmere
