#pragma once

#include <QObject>

#include <memory>
#include <vector>

#include "QuillmereUI/Views/MenuRows.hpp"

class QMenu;
class QSystemTrayIcon;

namespace quillmere {

struct RecorderContext;

/// The recorder's tray menu (not built yet: a placeholder with no rows).
class MenuContent : public QObject {
public:
    explicit MenuContent(RecorderContext& context, QObject* parent = nullptr);
    ~MenuContent() override;

    /// The rows for the model's state now.
    std::vector<MenuRow> rows() const;
    QMenu* menu() const { return menu_.get(); }
    /// The tray icon; null without a tray.
    QSystemTrayIcon* tray() const { return tray_; }

private:
    RecorderContext& context_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace quillmere
