#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;

/// The mirror and AI access page of the recorder (not built yet: a placeholder).
class MirrorView : public QWidget {
public:
    explicit MirrorView(RecorderContext& context, QWidget* parent = nullptr);
};

}  // namespace quillmere
