/*
 * Work goes through the application object's event queue, so it never runs inside post() itself,
 * even on the main thread.
 */
#include "QuillmereUI/Desktop/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace quillmere {

void QtMainExecutor::post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace quillmere
