#include "QuillmereRecorder/Pages/NotificationsView.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

NotificationsView::NotificationsView(RecorderContext&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("NotificationsView"));
}

}  // namespace quillmere
