#include "QuillmereRecorder/Pages/SendFilesView.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

SendFilesView::SendFilesView(RecorderContext&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("SendFilesView"));
}

}  // namespace quillmere
