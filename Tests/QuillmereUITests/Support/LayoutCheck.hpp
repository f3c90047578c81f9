#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <string>

namespace quillmere::testing {

/// What a window shown at one size gets wrong: visible labels whose text needs more room than
/// they have, and visible controls that lie over each other. Controls inside a scrolling area may
/// lie beyond its edge (they are scrolled to); nothing else may be cut off by its window.
inline QStringList layoutFaults(QWidget& window) {
    QApplication::processEvents();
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
    const auto scrolled = [&](const QWidget* w) {
        for (const QWidget* up = w->parentWidget(); up && up != &window; up = up->parentWidget())
            if (qobject_cast<const QAbstractScrollArea*>(up))
                return true;
        return false;
    };
    const auto isControl = [](const QWidget* w) {
        if (const auto* label = qobject_cast<const QLabel*>(w))
            return !label->text().isEmpty();
        return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
               qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
               qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QProgressBar*>(w);
    };
    QList<QWidget*> controls;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window) || !isControl(w))
            continue;
        // Parts of a compound control (the line edit of a combo box or a spin box) are its own.
        if (qobject_cast<QComboBox*>(w->parentWidget()) ||
            qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
            qobject_cast<QAbstractScrollArea*>(w) != nullptr)
            continue;
        controls << w;
        const QRect inWindow(w->mapTo(&window, QPoint(0, 0)), w->size());
        if (!scrolled(w) && !window.rect().contains(inWindow))
            faults << name(w) + " is cut off by the window";
        if (const auto* label = qobject_cast<const QLabel*>(w); label && label->textFormat() != Qt::RichText) {
            const bool elides = label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored ||
                                label->property("fullText").isValid() || !label->toolTip().isEmpty();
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

}  // namespace quillmere::testing
