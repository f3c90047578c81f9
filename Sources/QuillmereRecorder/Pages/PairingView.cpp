#include "QuillmereRecorder/Pages/PairingView.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

PairingView::PairingView(RecorderContext&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("PairingView"));
}

}  // namespace quillmere
