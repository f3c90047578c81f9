#pragma once

#include <QWidget>

#include "QuillmereCore/Speakers/SpeakerRecords.hpp"

class QAbstractButton;
class QDateEdit;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace quillmere {

class AppModel;
class SymbolLabel;

/// One named person on the speaker settings page: the name (with its editor), how often the
/// person speaks, the day of consent, a note, and deleting the person with the voice print.
/// The row keeps its editing state when the model hands it a newer record of the same person.
class PersonRow : public QWidget {
    Q_OBJECT

public:
    PersonRow(AppModel& model, Person person, QWidget* parent = nullptr);

    const Person& person() const { return person_; }
    /// Shows a newer record of the same person; what is being edited stays.
    void setPerson(Person person);

    bool editing() const { return editing_; }
    /// Opens the name editor with the current name.
    void beginEditing();
    /// Hands the edited name to the model and closes the editor, whatever the model makes of it.
    void saveName();
    /// Opens the delete confirmation.
    void confirmDelete();

    // Parts, for tests.
    QLabel* nameLabel() const { return name_; }
    QAbstractButton* editButton() const { return edit_; }
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* saveButton() const { return save_; }
    QLabel* countsLabel() const { return counts_; }
    QPushButton* deleteButton() const { return delete_; }
    QDateEdit* consentDate() const { return consentDate_; }
    QLineEdit* noteField() const { return note_; }
    SymbolLabel* consentWarning() const { return warning_; }
    SymbolLabel* nameAgainNotice() const { return nameAgain_; }
    /// The open delete confirmation, or none.
    QMessageBox* deleteDialog() const { return dialog_; }
    /// Its destructive button.
    QPushButton* deleteConfirmButton() const { return confirm_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void update();

    AppModel& model_;
    Person person_;
    bool editing_ = false;

    QLabel* name_;
    QAbstractButton* edit_;
    QLineEdit* nameField_;
    QPushButton* save_;
    QLabel* counts_;
    QPushButton* delete_;
    QDateEdit* consentDate_;
    QLineEdit* note_;
    SymbolLabel* warning_;
    SymbolLabel* nameAgain_;
    QMessageBox* dialog_ = nullptr;
    QPushButton* confirm_ = nullptr;
};

}  // namespace quillmere
