#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;

/// The send-files page of the recorder (not built yet: a placeholder).
class SendFilesView : public QWidget {
public:
    explicit SendFilesView(RecorderContext& context, QWidget* parent = nullptr);
};

}  // namespace quillmere
