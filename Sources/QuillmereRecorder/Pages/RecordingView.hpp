#pragma once

#include <QWidget>

namespace quillmere {

struct RecorderContext;
class SettingsForm;

/// The recording page of the recorder's main window: the capture state with its start and pause
/// button, the microphone warnings, the switch for the computer's own sound, a summary of the
/// link to the library, the login-item switch and the model's notice. It holds no state: the
/// form is built again from the model whenever one of the fields it shows changes, and its
/// switches and buttons act only through the model's operations.
class RecordingView : public QWidget {
    Q_OBJECT

public:
    /// The start of every warning and error line: U+26A0, U+FE0E and a space.
    static const QString warningPrefix;

    explicit RecordingView(RecorderContext& context, QWidget* parent = nullptr);

private:
    void rebuild();

    RecorderContext& context_;
    SettingsForm* form_ = nullptr;
};

}  // namespace quillmere
