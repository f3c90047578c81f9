#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;

/// The notifications page of the recorder (not built yet: a placeholder).
class NotificationsView : public QWidget {
public:
    explicit NotificationsView(RecorderContext& context, QWidget* parent = nullptr);
};

}  // namespace quillmere
