#pragma once

#include <QAccessibleWidget>
#include <QString>
#include <QStringList>

class QAbstractButton;

namespace quillmere {

/// What a screen reader reaches of a check box or radio button. Qt's own answers the "toggle"
/// action by flipping the box's state alone, which none of the handlers that act on a click
/// hears: a switch turned that way showed on while nothing changed, and the next redraw put it
/// back. Here "toggle" and "press" are a click, as a mouse or the space bar gives.
class ButtonAccessible : public QAccessibleWidget {
public:
    explicit ButtonAccessible(QAbstractButton* button);

    /// Puts this in place of Qt's own for every check box and radio button of the process;
    /// once is enough, later calls do nothing.
    static void install();

    QAccessible::State state() const override;
    QString text(QAccessible::Text kind) const override;
    QStringList actionNames() const override;
    void doAction(const QString& name) override;
    QStringList keyBindingsForAction(const QString& name) const override;

private:
    QAbstractButton* button() const;
};

}  // namespace quillmere
