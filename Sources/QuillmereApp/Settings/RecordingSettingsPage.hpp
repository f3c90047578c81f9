#pragma once

#include <QWidget>

#include "QuillmereApp/Settings/SettingsServices.hpp"
#include "QuillmereCapture/Sound/MicCheck.hpp"

namespace quillmere {

class AppModel;
class SettingsForm;

/// The recording page: recording on this computer with its source name and microphone warnings,
/// and recording the computer's own sound. Keeps nothing: it is drawn from the model's local
/// recording whenever that changes, and is empty when there is none (the library did not open).
class RecordingSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit RecordingSettingsPage(AppModel& model, QWidget* parent = nullptr);
    RecordingSettingsPage(AppModel& model, SettingsServices services, QWidget* parent = nullptr);

    /// The one microphone warning shown, if any: a refused microphone wins over silence.
    static const char* micWarning(bool denied, bool silent,
                                  MicProblem problem = MicProblem::unknown);

private:
    void rebuild();

    AppModel& model_;
    SettingsServices services_;
    SettingsForm* form_ = nullptr;
};

}  // namespace quillmere
