#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionSlider>
#include <QTextBoundaryFinder>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/MarkedText.hpp"

namespace quillmere::testing {

/// The least size a layout gives `w` before it has to squeeze it: its own minimum where one was
/// set, else its minimum size hint; nothing along a direction whose policy is ignored.
inline QSize leastSizeOf(const QWidget& w) {
    const QSizePolicy policy = w.sizePolicy();
    const QSize hint = w.minimumSizeHint();
    QSize least(0, 0);
    if (policy.horizontalPolicy() != QSizePolicy::Ignored)
        least.setWidth(hint.width());
    if (policy.verticalPolicy() != QSizePolicy::Ignored && !w.hasHeightForWidth())
        least.setHeight(hint.height());
    least = least.boundedTo(w.maximumSize());
    if (w.minimumWidth() > 0)
        least.setWidth(w.minimumWidth());
    if (w.minimumHeight() > 0)
        least.setHeight(w.minimumHeight());
    return least.expandedTo(QSize(0, 0));
}

/// The part of a scroll area's content that scrolling can bring into view, in the coordinates
/// of its viewport as it is scrolled now. A scroll bar that is switched off scrolls nothing;
/// without `sideways` only scrolling up and down counts (a line of text, a row of buttons or a
/// field reached by scrolling sideways is cut off at the edge for whoever reads it).
inline QRect reachableIn(const QAbstractScrollArea& area, bool sideways = true) {
    const QRect shown = area.viewport()->rect();
    const auto room = [](const QScrollBar* bar, Qt::ScrollBarPolicy policy, int& back, int& on) {
        back = on = 0;
        if (policy == Qt::ScrollBarAlwaysOff || !bar)
            return;
        back = bar->value() - bar->minimum();
        on = bar->maximum() - bar->value();
    };
    int left = 0, right = 0, up = 0, down = 0;
    if (sideways)
        room(area.horizontalScrollBar(), area.horizontalScrollBarPolicy(), left, right);
    room(area.verticalScrollBar(), area.verticalScrollBarPolicy(), up, down);
    return shown.adjusted(-left, -up, right, down);
}

/// Which edges of `outer` `inner` runs past (more than a pixel), e.g. "right" or "left, bottom".
inline QString edgesPast(const QRect& inner, const QRect& outer) {
    QStringList edges;
    if (inner.left() < outer.left() - 1)
        edges << "left";
    if (inner.right() > outer.right() + 1)
        edges << "right";
    if (inner.top() < outer.top() - 1)
        edges << "top";
    if (inner.bottom() > outer.bottom() + 1)
        edges << "bottom";
    return edges.join(", ");
}

/// The shortest a slider's track may be and still leave the user something to drag along.
constexpr int leastTrack = 120;

/// Whether `text` is Japanese: kana or kanji, which break between any two characters.
inline bool isJapanese(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3040 && u <= 0x30ff) || (u >= 0x3400 && u <= 0x4dbf) ||
            (u >= 0x4e00 && u <= 0x9fff) || (u >= 0xff00 && u <= 0xffef))
            return true;
    }
    return false;
}

/// The narrowest a wrapped `text` may be set and still read as text: its longest piece that
/// cannot be broken, and for Japanese text eight characters (or its longest line, when that is
/// shorter). Narrower, a title stands one character to a line.
inline int wrapLeastWidth(const QString& text, const QFontMetrics& metrics) {
    int longest = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    for (int start = 0, next = finder.toNextBoundary(); next > 0;
         start = next, next = finder.toNextBoundary())
        longest =
            std::max(longest, metrics.horizontalAdvance(text.mid(start, next - start).trimmed()));
    if (!isJapanese(text))
        return longest;
    int widestLine = 0;
    for (const QString& line : text.split('\n'))
        widestLine = std::max(widestLine, metrics.horizontalAdvance(line));
    return std::max(longest,
                    std::min(widestLine, metrics.horizontalAdvance(QString(8, QChar(0x3042)))));
}

/// The length of the track a slider's knob travels along, as the style lays it out at the
/// slider's size now (its size hint would answer only the knob).
inline int trackLength(const QAbstractSlider& slider) {
    QStyleOptionSlider option;
    option.initFrom(&slider);
    option.orientation = slider.orientation();
    option.minimum = slider.minimum();
    option.maximum = slider.maximum();
    option.sliderPosition = slider.sliderPosition();
    option.sliderValue = slider.value();
    option.singleStep = slider.singleStep();
    option.pageStep = slider.pageStep();
    option.subControls = QStyle::SC_All;
    const QRect groove = slider.style()->subControlRect(QStyle::CC_Slider, &option,
                                                        QStyle::SC_SliderGroove, &slider);
    return slider.orientation() == Qt::Horizontal ? groove.width() : groove.height();
}

/// The room a combo box gives its current text, as the style lays it out now.
inline int comboTextRoom(const QComboBox& combo) {
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.editable = combo.isEditable();
    option.frame = combo.hasFrame();
    option.currentText = combo.currentText();
    option.currentIcon = combo.itemIcon(combo.currentIndex());
    option.iconSize = combo.iconSize();
    option.subControls = QStyle::SC_All;
    const QRect field = combo.style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                      QStyle::SC_ComboBoxEditField, &combo);
    // The label is drawn a pixel in from each side, after the icon and its gap.
    const int icon = option.currentIcon.isNull() ? 0 : option.iconSize.width() + 4;
    return field.width() - 2 - icon;
}

/// The room a line edit gives its text (and its placeholder), as the style lays it out now.
inline int lineEditTextRoom(const QLineEdit& edit) {
    QStyleOptionFrame option;
    option.initFrom(&edit);
    option.rect = edit.contentsRect();
    option.lineWidth = edit.hasFrame()
                           ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &edit)
                           : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QRect contents =
        edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
    const QMargins margins = edit.textMargins();
    // The text keeps two pixels from each side of that.
    return contents.width() - margins.left() - margins.right() - 4;
}

/// Where a button that opens its menu at once draws its arrow: over its bottom right corner,
/// inside the button, so a text that reaches there (or comes within two pixels) lies under it.
inline QRect menuArrowOf(const QToolButton& button) {
    const int arrow = button.style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, &button);
    const QRect r = button.rect();
    return {r.right() + 5 - arrow, r.y() + r.height() - arrow + 4, arrow - 6, arrow - 6};
}

/// The rectangle a tool button's text is drawn in: centred, beside its icon when it has one.
inline QRect buttonTextOf(const QToolButton& button) {
    const QFontMetrics metrics = button.fontMetrics();
    int width = metrics.horizontalAdvance(QString(button.text()).remove('&'));
    if (!button.icon().isNull() && button.toolButtonStyle() == Qt::ToolButtonTextBesideIcon)
        width += button.iconSize().width() + 4;
    const QRect r = button.rect();
    return {r.center().x() - width / 2, r.center().y() - metrics.height() / 2, width,
            metrics.height()};
}

/// What a window shown at one size gets wrong:
/// - visible labels whose text needs more room than they have (a label that shortens its text
///   itself is exempt);
/// - visible controls squeezed below the least size they ask for (a button whose text is cut, a
///   collapsed slider or menu), and laid-out areas squeezed below what their rows need;
/// - visible controls and text views cut off at any edge: by the window, by a part of it, or
///   inside a scrolling area beyond its bottom where its scroll bar cannot reach, or past its
///   side edges at all (scrolling sideways mends nothing: a user reads from the left edge);
/// - visible controls that lie over each other, and parts of one layout placed over each other
///   (a layout given less room than its rows' least sizes);
/// - wrapped texts (labels, text views, marked lines) laid out narrower than their longest
///   unbreakable piece, or than eight characters of Japanese;
/// - sliders whose track, as laid out, is shorter than `leastTrack`;
/// - combo boxes that give their current text less room than it needs, and empty fields that
///   give their placeholder less;
/// - buttons that open a menu at once with their text under the menu's arrow.
inline QStringList layoutFaults(QWidget& window) {
    // Layouts answer one another a posted event at a time (a wrapped text's height, then its
    // column's least size, then the window's): each round lets one more of them settle.
    for (int round = 0; round < 8; ++round)
        QApplication::processEvents();
    QStringList faults;
    const auto name = [](const QWidget* w) {
        QString text = w->metaObject()->className();
        if (!w->objectName().isEmpty())
            text += "#" + w->objectName();
        if (const auto* label = qobject_cast<const QLabel*>(w))
            text += " \"" + label->text().left(40) + "\"";
        if (const auto* button = qobject_cast<const QAbstractButton*>(w))
            text += " \"" + button->text().left(40) + "\"";
        return text;
    };
    const auto isControl = [](const QWidget* w) {
        if (const auto* label = qobject_cast<const QLabel*>(w))
            return !label->text().isEmpty();
        return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
               qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
               qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QProgressBar*>(w);
    };
    // Parts of a compound control (the line edit of a combo box or a spin box, the bars of a
    // scroll area) are its own business.
    const auto isPart = [](const QWidget* w) {
        for (const QWidget* up = w->parentWidget(); up; up = up->parentWidget())
            if (qobject_cast<const QComboBox*>(up) || qobject_cast<const QAbstractSpinBox*>(up))
                return true;
        if (qobject_cast<const QScrollBar*>(w))
            return true;
        const QWidget* parent = w->parentWidget();
        const auto* area = parent ? qobject_cast<const QAbstractScrollArea*>(parent) : nullptr;
        return area && area->viewport() != w;  // the bars' containers and corner
    };
    // Where `w` is cut off on its way up to the window: each parent shows only its own rect,
    // and a scroll area's viewport as much as scrolling can reach.
    const auto cutBy = [&](const QWidget* w) -> QString {
        QRect rect(QPoint(0, 0), w->size());
        for (const QWidget* at = w; at != &window && at->parentWidget(); at = at->parentWidget()) {
            const QWidget* parent = at->parentWidget();
            rect.translate(at->pos());
            const auto* area =
                parent->parentWidget()
                    ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget())
                    : nullptr;
            if (area && area->viewport() == parent) {
                // Whatever stands past a side edge is read only by scrolling sideways, which
                // nobody does to read a control: it counts as cut there.
                if (const QString edges = edgesPast(rect, reachableIn(*area, false));
                    !edges.isEmpty())
                    return QString("inside the scrolling %1 (%2 edge)")
                        .arg(area->metaObject()->className(), edges);
                // Further up only the part in view counts; a part scrolled away is not cut.
                rect = rect.intersected(parent->rect());
                if (rect.isEmpty())
                    return {};
                continue;
            }
            if (const QString edges = edgesPast(rect, parent->rect()); !edges.isEmpty())
                return QString("by %1 (%2 edge)")
                    .arg(parent == &window
                             ? QString("the window")
                             : QString(parent->metaObject()->className()) +
                                   (parent->objectName().isEmpty() ? QString()
                                                                   : "#" + parent->objectName()),
                         edges);
        }
        return {};
    };
    QList<QWidget*> controls;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window) || isPart(w))
            continue;
        const QSize least = leastSizeOf(*w);
        // A wrapped text narrower than a word (or eight characters of Japanese) stands a
        // character or two to a line: what the user sees is a column of letters.
        const auto wrapTooNarrow = [&](const QString& text, const QFontMetrics& metrics, int room) {
            if (text.trimmed().isEmpty())
                return;
            const int needs = wrapLeastWidth(text, metrics);
            if (room + 1 < needs)
                faults << name(w) + QString(" wraps \"%1\" at %2 px, it needs %3")
                                        .arg(text.left(24))
                                        .arg(room)
                                        .arg(needs);
        };
        if (const auto* label = qobject_cast<const QLabel*>(w); label && label->wordWrap()) {
            const QString text =
                Qt::mightBeRichText(label->text()) && label->textFormat() != Qt::PlainText
                    ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                    : label->text();
            wrapTooNarrow(text, label->fontMetrics(),
                          label->contentsRect().width() - 2 * label->margin());
        }
        if (const auto* edit = qobject_cast<const QTextEdit*>(w);
            edit && edit->lineWrapMode() == QTextEdit::WidgetWidth)
            wrapTooNarrow(edit->toPlainText(), edit->fontMetrics(),
                          edit->viewport()->width() -
                              2 * static_cast<int>(edit->document()->documentMargin()));
        if (const auto* marked = dynamic_cast<const MarkedLabel*>(w))
            wrapTooNarrow(marked->text(), marked->fontMetrics(), marked->contentsRect().width());
        // A layout that was given less room than its rows' least sizes places them at those
        // sizes anyway, over each other; the lower ones hide what they cover.
        if (w->layout() && !qobject_cast<QAbstractScrollArea*>(w)) {
            QList<QWidget*> laid;
            for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (child->isVisibleTo(&window) && !child->isWindow() && !isPart(child))
                    laid << child;
            for (int i = 0; i < laid.size(); ++i)
                for (int j = i + 1; j < laid.size(); ++j) {
                    const QRect both = laid[i]->geometry().intersected(laid[j]->geometry());
                    if (both.width() > 2 && both.height() > 2)
                        faults << name(laid[i]) + " lies over " + name(laid[j]) + " in " + name(w);
                }
        }
        // A text view is read as a label is: cut at an edge, its lines are cut.
        if (const auto* view = qobject_cast<const QTextEdit*>(w); view && !isControl(w)) {
            if (const QString cut = cutBy(w); !cut.isEmpty())
                faults << name(w) + " is cut off " + cut;
        }
        if (!isControl(w)) {
            // An area laid out narrower or lower than its rows need squeezes them all.
            if (w->layout() && !qobject_cast<QAbstractScrollArea*>(w) &&
                (w->width() + 1 < least.width() || w->height() + 1 < least.height()))
                faults << name(w) + QString(" is squeezed to %1×%2, its rows need %3×%4")
                                        .arg(w->width())
                                        .arg(w->height())
                                        .arg(least.width())
                                        .arg(least.height());
            continue;
        }
        controls << w;
        if (const QString cut = cutBy(w); !cut.isEmpty())
            faults << name(w) + " is cut off " + cut;
        if (const auto* slider = qobject_cast<const QAbstractSlider*>(w);
            slider && trackLength(*slider) < leastTrack)
            faults << name(w) + QString(" has a track of %1 px, it needs %2")
                                    .arg(trackLength(*slider))
                                    .arg(leastTrack);
        if (const auto* combo = qobject_cast<const QComboBox*>(w)) {
            const int needs = combo->fontMetrics().horizontalAdvance(combo->currentText());
            if (!combo->isEditable() && comboTextRoom(*combo) + 1 < needs)
                faults << name(w) + QString(" shows \"%1\" in %2 px, it needs %3")
                                        .arg(combo->currentText())
                                        .arg(comboTextRoom(*combo))
                                        .arg(needs);
        }
        // An empty field's placeholder says what goes in it; cut, it says half of that.
        if (const auto* edit = qobject_cast<const QLineEdit*>(w);
            edit && edit->text().isEmpty() && !edit->placeholderText().isEmpty()) {
            const int needs = edit->fontMetrics().horizontalAdvance(edit->placeholderText());
            if (lineEditTextRoom(*edit) + 1 < needs)
                faults << name(w) + QString(" shows its hint \"%1\" in %2 px, it needs %3")
                                        .arg(edit->placeholderText().left(24))
                                        .arg(lineEditTextRoom(*edit))
                                        .arg(needs);
        }
        if (const auto* button = qobject_cast<const QToolButton*>(w);
            button && button->menu() && button->popupMode() != QToolButton::MenuButtonPopup &&
            (button->toolButtonStyle() != Qt::ToolButtonIconOnly || button->icon().isNull()) &&
            !button->text().isEmpty() &&
            buttonTextOf(*button).adjusted(-2, -2, 2, 2).intersects(menuArrowOf(*button)))
            faults << name(w) + " has its text under its menu's arrow";
        const auto* label = qobject_cast<const QLabel*>(w);
        if (!label && (w->width() + 1 < least.width() || w->height() + 1 < least.height()))
            faults << name(w) + QString(" is squeezed to %1×%2, it needs %3×%4")
                                    .arg(w->width())
                                    .arg(w->height())
                                    .arg(least.width())
                                    .arg(least.height());
        if (label && label->textFormat() != Qt::RichText) {
            // Only a label that shortens its text itself may be narrower than its text.
            const bool elides = dynamic_cast<const ElidedLabel*>(label) != nullptr ||
                                label->property("fullText").isValid();
            if (label->wordWrap()) {
                const int needed = label->heightForWidth(label->width());
                if (needed > label->height() + 1)
                    faults << name(w) + QString(" needs %1 px of height, has %2")
                                            .arg(needed)
                                            .arg(label->height());
            } else if (!elides && label->pixmap().isNull()) {
                const QSize needed = label->sizeHint();
                if (needed.width() > label->width() + 1)
                    faults << name(w) + QString(" needs %1 px of width, has %2")
                                            .arg(needed.width())
                                            .arg(label->width());
                if (label->fontMetrics().height() > label->height() + 1)
                    faults << name(w) + " is lower than its text";
            }
        }
    }
    for (int i = 0; i < controls.size(); ++i)
        for (int j = i + 1; j < controls.size(); ++j) {
            QWidget* a = controls[i];
            QWidget* b = controls[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a))
                continue;
            // Compared where each shows: scrolled content ends at its viewport's edge.
            const QRect ra =
                a->visibleRegion().boundingRect().translated(a->mapTo(&window, QPoint(0, 0)));
            const QRect rb =
                b->visibleRegion().boundingRect().translated(b->mapTo(&window, QPoint(0, 0)));
            const QRect shown = ra.intersected(rb);
            if (shown.width() > 2 && shown.height() > 2)
                faults << name(a) + " lies over " + name(b);
        }
    return faults;
}

/// The least size a user can give `window`: the minimum it enforces, or, where it sets none,
/// the one its layout asks for.
inline QSize leastWindowSize(QWidget& window) {
    if (window.layout())
        window.layout()->activate();
    const QSize set = window.minimumSize();
    const QSize hint = window.minimumSizeHint();
    return {set.width() > 0 ? set.width() : hint.width(),
            set.height() > 0 ? set.height() : hint.height()};
}

/// Shows `window` at `size`, answers its faults and, when `png` is given, saves a picture.
inline QStringList faultsAt(QWidget& window, QSize size, const std::filesystem::path& png = {}) {
    window.resize(size);
    window.show();
    QApplication::processEvents();
    window.resize(size);
    QStringList faults = layoutFaults(window);
    if (!png.empty())
        window.grab().save(QString::fromStdString(png.string()));
    return faults;
}

/// Where the picture `name` goes when QUILLMERE_PNG_DIR asks for pictures; empty otherwise.
inline std::filesystem::path pictureFor(const std::string& name) {
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    if (!folder || !*folder)
        return {};
    std::filesystem::create_directories(folder);
    return std::filesystem::path(folder) / (name + ".png");
}

/// The scroll areas of `window` as they are now. Scrolling makes and removes rows (and the
/// scroll areas in them) as they come and go, so each is held by a guard.
inline QList<QPointer<QAbstractScrollArea>> scrollAreasOf(QWidget& window) {
    QList<QPointer<QAbstractScrollArea>> areas;
    for (auto* area : window.findChildren<QAbstractScrollArea*>())
        areas << area;
    return areas;
}

/// What `window` gets wrong at its least size and at `usual`, each seen at the top and with
/// every scroll area scrolled to its end (what lies below the fold).
/// Each fault starts with the size and the scroll position it was seen at. With
/// QUILLMERE_PNG_DIR set, a picture of each is saved as `name`-least, -usual and -…-end.
inline QStringList faultsAtEverySize(QWidget& window, QSize usual, const std::string& name) {
    const QSize least = leastWindowSize(window);
    QStringList faults;
    for (const auto& [label, size] :
         {std::pair{"least", least}, std::pair{"usual", usual.expandedTo(least)}}) {
        const std::string at = name + "-" + label;
        for (const QString& fault : faultsAt(window, size, pictureFor(at)))
            faults << QString::fromStdString(at) + ": " + fault;
        bool scrolls = false;
        for (const auto& area : scrollAreasOf(window))
            // Down only: texts are read from the left edge, which scrolling sideways hides.
            if (area && area->isVisible() && area->verticalScrollBar()->maximum() > 0) {
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                scrolls = true;
            }
        if (!scrolls)
            continue;
        for (const QString& fault : layoutFaults(window))
            faults << QString::fromStdString(at) + " scrolled to the end: " + fault;
        if (const auto png = pictureFor(at + "-end"); !png.empty())
            window.grab().save(QString::fromStdString(png.string()));
        for (const auto& area : scrollAreasOf(window)) {
            if (area)
                area->verticalScrollBar()->setValue(0);
            if (area)
                area->horizontalScrollBar()->setValue(0);
        }
    }
    return faults;
}

}  // namespace quillmere::testing
