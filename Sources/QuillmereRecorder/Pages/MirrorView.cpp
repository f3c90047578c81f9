#include "QuillmereRecorder/Pages/MirrorView.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

MirrorView::MirrorView(RecorderContext&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("MirrorView"));
}

}  // namespace quillmere
