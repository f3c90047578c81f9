#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;

/// The recording page of the recorder (not built yet: a placeholder).
class RecordingView : public QWidget {
public:
    explicit RecordingView(RecorderContext& context, QWidget* parent = nullptr);
};

}  // namespace quillmere
