#pragma once

#include <QWidget>

#include <map>

#include "QuillmereApp/Settings/SettingsServices.hpp"
#include "QuillmereCore/Records/Retention.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace quillmere {

class AppModel;
class SystemChecksSection;

/// The retention page: what happens to new audio after transcription, whether imported files
/// stay as they came, where the library lies (with a button that shows it in the file manager)
/// and the checks of this computer. Every single change saves the settings once.
class RetentionSettingsPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumDays = 1;
    static constexpr int maximumDays = 3650;
    static constexpr int dayStep = 30;

    explicit RetentionSettingsPage(AppModel& model, QWidget* parent = nullptr);
    RetentionSettingsPage(AppModel& model, SettingsServices services, QWidget* parent = nullptr);

    QRadioButton* choice(Retention retention) const { return choices_.at(retention); }
    QSpinBox* days() const { return days_; }
    QLabel* warning() const { return warning_; }
    QCheckBox* keepOriginal() const { return keepOriginal_; }
    QPushButton* revealButton() const { return reveal_; }
    /// What the button said when no file manager took the folder; hidden otherwise.
    QLabel* revealFailure() const { return revealFailure_; }
    SystemChecksSection* checks() const { return checks_; }

private:
    void showSettings();

    AppModel& model_;
    SettingsServices services_;
    std::map<Retention, QRadioButton*> choices_;
    QSpinBox* days_ = nullptr;
    QLabel* warning_ = nullptr;
    QWidget* warningRow_ = nullptr;
    QCheckBox* keepOriginal_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QLabel* revealFailure_ = nullptr;
    SystemChecksSection* checks_ = nullptr;
};

}  // namespace quillmere
