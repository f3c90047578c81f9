#pragma once

#include <QWidget>

#include "QuillmereApp/Settings/SettingsServices.hpp"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quillmere {

class AppModel;
class SettingsForm;

/// The general page: this library's name, starting at login, and the automatic update check.
/// The name being edited is the page's own and is filled from the library's name when the page
/// is made; the switches follow the model and the update checker.
class GeneralSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit GeneralSettingsPage(AppModel& model, QWidget* parent = nullptr);
    GeneralSettingsPage(AppModel& model, SettingsServices services, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return nameField_; }
    QPushButton* renameButton() const { return renameButton_; }
    QCheckBox* loginSwitch() const { return loginSwitch_; }
    QCheckBox* updateSwitch() const { return updateSwitch_; }

private:
    void rename();
    void updateRenameButton();
    void showLoginState();

    AppModel& model_;
    SettingsServices services_;
    std::string libraryName_;
    QLineEdit* nameField_ = nullptr;
    QPushButton* renameButton_ = nullptr;
    QCheckBox* loginSwitch_ = nullptr;
    QCheckBox* updateSwitch_ = nullptr;
};

}  // namespace quillmere
