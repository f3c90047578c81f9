#include "QuillmereRecorder/Shell/MenuContent.hpp"

#include <QMenu>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

MenuContent::MenuContent(RecorderContext& context, QObject* parent)
    : QObject(parent), context_(context), menu_(std::make_unique<QMenu>()) {}

MenuContent::~MenuContent() = default;

std::vector<MenuRow> MenuContent::rows() const { return {}; }

}  // namespace quillmere
