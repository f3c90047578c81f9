#pragma once

#include <QString>

#include <string>

#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

namespace quillmere {

struct RecorderContext;

/// The last section of the pairing page: the recorder's tailnet route (Tailscale or the user's
/// own Headscale) switched on and off, the coordination server, the overlay carrier's state, the
/// sign-in (in the browser or with an auth key) and, while nothing is paired, the libraries found
/// on the tailnet. It holds only the texts of its two fields; everything else is the model's.
///
/// The auth key lives in its masked field until it is used, then only in the model's memory.
class TailnetSection : public FormSection {
public:
    explicit TailnetSection(RecorderContext& context, QWidget* parent = nullptr);

    /// The address that "選ぶ" dials for a tailnet peer: its DNS name, else its address, else
    /// empty (the button is then disabled).
    static std::string peerTarget(const CarrierProcess::TextMap& peer);
    /// Whether the sign-in address may be handed to the browser: only an https address with a
    /// host.
    static bool canOpenSignIn(const std::string& url);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildPeers();
    void submitControl();
    void useKey();
    void openSignIn();

    RecorderContext& context_;
    QCheckBox* switch_ = nullptr;
    QWidget* details_ = nullptr;
    QLineEdit* control_ = nullptr;
    QLabel* state_ = nullptr;
    QWidget* signIn_ = nullptr;
    QPushButton* signInButton_ = nullptr;
    QLineEdit* authKey_ = nullptr;
    QPushButton* useKey_ = nullptr;
    QWidget* search_ = nullptr;
    QVBoxLayout* peers_ = nullptr;
};

}  // namespace quillmere
