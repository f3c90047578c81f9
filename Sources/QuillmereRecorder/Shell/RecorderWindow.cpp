#include "QuillmereRecorder/Shell/RecorderWindow.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

RecorderWindow::RecorderWindow(RecorderContext&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("RecorderWindow"));
}

}  // namespace quillmere
