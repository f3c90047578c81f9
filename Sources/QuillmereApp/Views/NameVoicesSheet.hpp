#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/UUID.hpp"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class AppModel;

/// A request to name voices: the conversation speakers to name and how the sheet calls them.
/// Every request has a fresh id, so two requests for the same voices are two sheets.
struct NamingTarget {
    UUID id = UUID::random();
    std::vector<std::int64_t> speakerIDs;
    std::string title;
    bool operator==(const NamingTarget&) const = default;
};

/// The modal sheet that gives voices a person: one who exists, or a new person who consented
/// to being recorded and named. Registering the new person happens here; linking the voices is
/// the model's `assignVoices`, whose outcome shows in the notice line after the sheet has gone.
class NameVoicesSheet : public QDialog {
    Q_OBJECT

public:
    /// The sheet is 460 points wide.
    static constexpr int width = 460;

    /// `clock` gives the consent day the sheet starts with.
    NameVoicesSheet(AppModel& model, NamingTarget target, QWidget* parent = nullptr,
                    std::function<Date()> clock = &Date::now);

    const NamingTarget& target() const { return target_; }
    /// 0 for a new person, otherwise the chosen person's id.
    std::int64_t choice() const;
    /// Whether "名前を付ける" can run: an existing person is chosen, or the new person has a
    /// name that is not blank and has consented.
    bool canSave() const;
    /// Names the voices (see the class comment) and closes the sheet; does nothing while
    /// `canSave` is false.
    void save();
    /// The day of the consent, at the time of day the sheet was opened.
    Date consentAt() const { return consentAt_; }

    // Parts, for tests.
    QLabel* heading() const { return heading_; }
    QComboBox* picker() const { return picker_; }
    QWidget* newPersonFields() const { return newPerson_; }
    QLineEdit* nameField() const { return name_; }
    QCheckBox* consentSwitch() const { return consent_; }
    QDateEdit* consentDate() const { return consentDate_; }
    QLineEdit* noteField() const { return note_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void fillPicker();
    void update();
    /// Sets the least height from every state the sheet can show (see the source).
    void fitHeight();

    AppModel& model_;
    NamingTarget target_;
    Date consentAt_;

    QVBoxLayout* column_ = nullptr;
    /// The least height of the state with the new person's fields, once it has been shown.
    int leastHeight_ = 0;
    QLabel* heading_;
    QComboBox* picker_;
    QWidget* newPerson_;
    QLineEdit* name_;
    QCheckBox* consent_;
    QDateEdit* consentDate_;
    QLineEdit* note_;
    QPushButton* save_;
    QPushButton* cancel_;
};

/// The one naming sheet a view keeps open: opening another closes the one before; when a sheet
/// closes, its request is forgotten and the sheet deleted.
class NamingSheetSlot {
public:
    /// Opens a window-modal sheet for `target` over `parent`.
    void open(AppModel& model, NamingTarget target, QWidget* parent);
    /// The request whose sheet is open.
    const std::optional<NamingTarget>& naming() const { return naming_; }
    NameVoicesSheet* sheet() const { return sheet_; }

private:
    std::optional<NamingTarget> naming_;
    NameVoicesSheet* sheet_ = nullptr;
};

}  // namespace quillmere
