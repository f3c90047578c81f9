#pragma once

#include <QWidget>

class QPushButton;

namespace quillmere {

struct RecorderContext;

/// The first-run consent window: what the recorder does, the warning that other people's voices
/// are recorded too, and the choice between "あとで" (nothing is stored or started) and the
/// default button that gives consent, starts recording and, on a recorder that has no library
/// yet, leads to the pairing page.
class WelcomeView : public QWidget {
public:
    static constexpr int fixedWidth = 520;

    explicit WelcomeView(RecorderContext& context, QWidget* parent = nullptr);

    QPushButton* laterButton() const { return later_; }
    QPushButton* consentButton() const { return consent_; }

    /// "あとで": closes the window; nothing is stored.
    void later();
    /// Gives consent, closes the window and, when no library is paired, opens the pairing page.
    void consent();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    RecorderContext& context_;
    QPushButton* later_;
    QPushButton* consent_;
};

}  // namespace quillmere
