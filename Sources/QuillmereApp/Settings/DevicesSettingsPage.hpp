#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace quillmere {

class AppModel;

/// The settings page for receiving from recorders: the receive switch with the server's state
/// and addresses, the two routes from outside (tailnet and peer-to-peer) with their states, the
/// sign-in and the node code, and the pairing requests and registered devices with their
/// rights. It keeps no data of its own: everything comes from the model and goes back to it.
///
/// While the page is shown it asks the model for a refresh at once and every 5 seconds.
class DevicesSettingsPage : public QWidget {
    Q_OBJECT

public:
    /// Runs `work` on the main thread after `seconds`.
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;
    static constexpr double refreshInterval = 5;

    explicit DevicesSettingsPage(AppModel& model, QWidget* parent = nullptr);
    /// With a scheduler of the test's own; empty: a single-shot Qt timer.
    DevicesSettingsPage(AppModel& model, Scheduler scheduler, QWidget* parent = nullptr);

    /// The scan summary of the section "登録した機器".
    static std::string statusText(const InboxReceiver::Report& report, std::int64_t pendingChunks);
    /// What a device's row says was received: "最後に受け取った: " date "・" count "件" (or
    /// "まだ受け取っていません"), followed, when there were any, by the files the library
    /// refused and those it already had, which are no receptions:
    /// "（受け取れなかったファイル 1件・もうある録音 2件）".
    static std::string receivedText(const Device& device);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void refreshView();
    void updateAddresses();
    void updateRequests();
    void updateDevices();
    void updateStatus();
    void refreshLoop(std::uint64_t generation);
    void applyAuthKey();
    /// A settings switch changed: in place, then saved.
    void editSetting(const std::function<void()>& edit);

    AppModel& model_;
    Scheduler scheduler_;
    /// Raised at every show and hide: a refresh scheduled under an older number is dropped.
    std::uint64_t shown_ = 0;

    QCheckBox* receive_ = nullptr;
    QWidget* receiveDetails_ = nullptr;
    QLabel* serverState_ = nullptr;
    QSpinBox* port_ = nullptr;
    QPushButton* usePort_ = nullptr;
    /// The stored port last put into `port_`.
    std::int64_t shownPort_ = -1;
    QLabel* portHint_ = nullptr;
    QVBoxLayout* addresses_ = nullptr;
    QGroupBox* outside_ = nullptr;
    QCheckBox* tailnet_ = nullptr;
    QWidget* tailnetDetails_ = nullptr;
    QLineEdit* control_ = nullptr;
    QLabel* tailnetState_ = nullptr;
    QWidget* signIn_ = nullptr;
    QLineEdit* authKey_ = nullptr;
    QPushButton* applyKey_ = nullptr;
    QCheckBox* p2p_ = nullptr;
    QWidget* p2pDetails_ = nullptr;
    QLabel* p2pState_ = nullptr;
    QWidget* nodeRow_ = nullptr;
    QLabel* node_ = nullptr;
    QGroupBox* devicesSection_ = nullptr;
    QVBoxLayout* requests_ = nullptr;
    QVBoxLayout* deviceRows_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* status_ = nullptr;
    QVBoxLayout* failures_ = nullptr;
};

}  // namespace quillmere
