#include "QuillmereRecorder/Pages/RecordingView.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

RecordingView::RecordingView(RecorderContext&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("RecordingView"));
}

}  // namespace quillmere
