#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "QuillmereRecorder/Notifier.hpp"
#include "QuillmereSender/WatchAlerts.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QShowEvent;

namespace quillmere {

struct RecorderContext;

/// The notifications page: which watch alerts may notify, how long sent recordings may stay
/// untaken, whether alerts wait while the user presents, whether the desktop lets the recorder
/// notify, and a test notification. Keeps nothing of its own: every control shows the model's
/// value, and every change hands a whole new `WatchSettings` to the model, which stores it.
class NotificationsView : public QWidget {
    Q_OBJECT

public:
    explicit NotificationsView(RecorderContext& context, QWidget* parent = nullptr);

    /// The choices for untaken recordings, in their order: minutes and label.
    static const std::vector<std::pair<std::int64_t, QString>>& untakenChoices();
    /// The label of a stored number of minutes that is none of the choices.
    static QString otherUntakenLabel(std::int64_t minutes);
    /// The permission row's text.
    static QString permissionLabel(bool hasCenter, Notifier::Permission permission);

protected:
    /// Reads the permission again (asking the user once when never asked) each time the page
    /// comes into view.
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    RecorderContext& context_;
    std::map<WatchAlerts::Kind, QCheckBox*> switches_;
    QComboBox* untaken_ = nullptr;
    QCheckBox* quiet_ = nullptr;
    QLabel* presenting_ = nullptr;
    QLabel* permission_ = nullptr;
    QPushButton* openSettings_ = nullptr;
    QPushButton* test_ = nullptr;
};

}  // namespace quillmere
