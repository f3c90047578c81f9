#include "QuillmereUI/Widgets/MenuRows.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMetaMethod>
#include <QTimer>

#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

void fillMenu(QMenu& menu, const std::vector<MenuRow>& rows) {
    menu.clear();
    // The rows carry names and notices as they were written: a "&" in them is text, not the
    // mark of a shortcut letter.
    for (const MenuRow& row : rows) {
        switch (row.kind) {
        case MenuRow::Kind::separator:
            menu.addSeparator();
            break;
        case MenuRow::Kind::status:
            menu.addAction(mnemonicText(row.text))->setEnabled(false);
            break;
        case MenuRow::Kind::action:
        case MenuRow::Kind::check: {
            QAction* item = menu.addAction(mnemonicText(row.text));
            if (row.kind == MenuRow::Kind::check) {
                item->setCheckable(true);
                item->setChecked(row.checked);
            }
            if (!row.shortcut.isEmpty())
                item->setShortcut(QKeySequence(row.shortcut, QKeySequence::PortableText));
            QObject::connect(item, &QAction::triggered, &menu, [run = row.action] {
                if (run)
                    QTimer::singleShot(0, [run] { run(); });
            });
            break;
        }
        }
    }
}

void followChanges(QObject* source, QObject* receiver, const char* slot) {
    // Every change signal of the source may change what the receiver shows; a burst of them is
    // answered by as many calls, which the receivers keep cheap.
    const QMetaObject* meta = source->metaObject();
    const QMetaMethod target =
        receiver->metaObject()->method(receiver->metaObject()->indexOfSlot(slot));
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0 &&
            QByteArray(method.name()).endsWith("Changed"))
            QObject::connect(source, method, receiver, target);
    }
}

}  // namespace quillmere
