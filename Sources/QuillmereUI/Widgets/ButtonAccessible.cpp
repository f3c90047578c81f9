/*
 * Replaces Qt's accessibility object for check boxes and radio buttons, so that an assistive
 * tool's request ends in the same click() as a user's. The installed factory picks the widgets;
 * the object then answers questions about name, state, actions and keys from the live button,
 * adding to or falling back on QAccessibleWidget. Nothing is cached, so each answer reflects the
 * button at that moment.
 */
#include "QuillmereUI/Widgets/ButtonAccessible.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QKeySequence>
#include <QRadioButton>

namespace quillmere {

namespace {

QAccessibleInterface* buttonFactory(const QString&, QObject* object) {
    // Null for other objects lets Qt go on to its other factories.
    if (qobject_cast<QCheckBox*>(object) || qobject_cast<QRadioButton*>(object))
        return new ButtonAccessible(static_cast<QAbstractButton*>(object));
    return nullptr;
}

/// The text as the button shows it: a lone "&" marks the shortcut letter and is not shown, a
/// doubled one is one "&".
QString shownText(const QString& text) {
    QString shown;
    // "Save && &Close" gives "Save & Close": the pair yields one "&" and skips its second half,
    // the single one is dropped. A lone "&" at the end is dropped too.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                shown += '&';
                ++i;
            }
            continue;
        }
        shown += text[i];
    }
    return shown;
}

}  // namespace

ButtonAccessible::ButtonAccessible(QAbstractButton* button)
    : QAccessibleWidget(button, qobject_cast<QRadioButton*>(button) ? QAccessible::RadioButton
                                                                    : QAccessible::CheckBox) {}

void ButtonAccessible::install() {
    // A local static is initialised once, so repeated calls cannot register the factory twice.
    static const bool installed = [] {
        QAccessible::installFactory(buttonFactory);
        return true;
    }();
    (void)installed;
}

QAbstractButton* ButtonAccessible::button() const {
    return static_cast<QAbstractButton*>(widget());
}

QAccessible::State ButtonAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    const QAbstractButton* b = button();
    if (b->isCheckable()) {
        state.checkable = true;
        state.checked = b->isChecked();
    }
    if (b->isDown())
        state.pressed = true;
    return state;
}

QString ButtonAccessible::text(QAccessible::Text kind) const {
    if (kind == QAccessible::Name) {
        // A name set explicitly wins over the caption.
        const QString name = widget()->accessibleName();
        return name.isEmpty() ? shownText(button()->text()) : name;
    }
    return QAccessibleWidget::text(kind);
}

QStringList ButtonAccessible::actionNames() const {
    QStringList names;
    if (widget()->isEnabled()) {
        if (button()->isCheckable())
            names << toggleAction();
        names << pressAction();
    }
    return names + QAccessibleWidget::actionNames();
}

void ButtonAccessible::doAction(const QString& name) {
    if (!widget()->isEnabled())
        return;
    if (name == toggleAction() || name == pressAction()) {
        button()->click();
        return;
    }
    QAccessibleWidget::doAction(name);
}

QStringList ButtonAccessible::keyBindingsForAction(const QString& name) const {
    if (name == pressAction() || name == toggleAction()) {
        // Reads the raw text, since shownText() would have removed the "&" that marks the key.
        const QKeySequence key = QKeySequence::mnemonic(button()->text());
        if (!key.isEmpty())
            return {key.toString(QKeySequence::NativeText)};
        return {};
    }
    return QAccessibleWidget::keyBindingsForAction(name);
}

}  // namespace quillmere
