#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;

/// The main window with its sidebar of pages of the recorder (not built yet: a placeholder).
class RecorderWindow : public QWidget {
public:
    explicit RecorderWindow(RecorderContext& context, QWidget* parent = nullptr);
};

}  // namespace quillmere
