#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;

/// The pairing page of the recorder (not built yet: a placeholder).
class PairingView : public QWidget {
public:
    explicit PairingView(RecorderContext& context, QWidget* parent = nullptr);
};

}  // namespace quillmere
