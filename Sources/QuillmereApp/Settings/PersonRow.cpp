/*
 * Draws one person's record and passes edits of it to the model. The row holds a copy of the
 * record in person_, and update() derives the visible parts from that copy and from editing_, so a
 * change to either is followed by a call to it. Edits go to the model without altering the copy; a
 * newer record arrives through setPerson(). The note is the exception: it is filled when the row
 * is shown, not by update().
 */
#include "QuillmereApp/Settings/PersonRow.hpp"

#include <QBoxLayout>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>

#include <utility>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Views/LocalDay.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/SymbolLabel.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

const QColor orange(0xe8, 0x7a, 0x00);

}  // namespace

PersonRow::PersonRow(AppModel& model, Person person, QWidget* parent)
    : QWidget(parent), model_(model), person_(std::move(person)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(6);

    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    name_ = plainLabel({}, TextStyle::headline);
    first->addWidget(name_);
    edit_ = symbolButton("pencil");
    edit_->setToolTip("名前を変える（過去の会話の表示も変わります）");
    first->addWidget(edit_);
    nameField_ = new QLineEdit;
    nameField_->setPlaceholderText("名前");
    nameField_->setAccessibleName("名前");
    InputFieldStyle::apply(*nameField_);
    nameField_->setMaximumWidth(200);
    first->addWidget(nameField_);
    save_ = new QPushButton("保存");
    first->addWidget(save_);
    counts_ = secondaryLabel({}, TextStyle::caption);
    first->addWidget(counts_);
    first->addStretch();
    delete_ = new QPushButton("消す…");
    setTextColor(*delete_, QColor(0xd7, 0x26, 0x1e));
    first->addWidget(delete_);
    column->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    second->addWidget(plainLabel("本人の同意を得た日", TextStyle::callout));
    consentDate_ = new QDateEdit;
    consentDate_->setCalendarPopup(true);
    consentDate_->setDisplayFormat("yyyy/MM/dd");
    // Typing a date stores it once, when the field is left, not at every digit.
    consentDate_->setKeyboardTracking(false);
    consentDate_->setFont(fontFor(TextStyle::callout));
    second->addWidget(consentDate_);
    note_ = new QLineEdit;
    note_->setPlaceholderText("メモ（所属など）");
    note_->setAccessibleName("メモ");
    InputFieldStyle::apply(*note_);
    note_->setFont(fontFor(TextStyle::callout));
    second->addWidget(note_, 1);
    column->addLayout(second);

    warning_ = new SymbolLabel("exclamationmark.triangle", "同意を得た日が入っていません",
                               TextStyle::caption, orange);
    column->addWidget(warning_, 0, Qt::AlignLeft);
    // The person's print was made the older way: new voices cannot be compared with it.
    nameAgain_ = new SymbolLabel("exclamationmark.triangle",
                                 "声紋の作り方が新しくなりました。この人の声をもう一度名付けると、"
                                 "また候補に出ます",
                                 TextStyle::caption, orange);
    column->addWidget(nameAgain_, 0, Qt::AlignLeft);

    connect(edit_, &QAbstractButton::clicked, this, &PersonRow::beginEditing);
    connect(nameField_, &QLineEdit::returnPressed, this, &PersonRow::saveName);
    connect(save_, &QPushButton::clicked, this, &PersonRow::saveName);
    connect(delete_, &QPushButton::clicked, this, &PersonRow::confirmDelete);
    // The stored moment, or the creation time where no consent is recorded, goes along with the
    // picked day to make the new time. It is the same fallback that update() uses to fill the
    // field.
    connect(consentDate_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        model_.setConsent(person_, onDay(day, person_.consentAt.value_or(person_.createdAt)));
    });
    connect(note_, &QLineEdit::returnPressed, this,
            [this] { model_.setNote(person_, note_->text().toStdString()); });
    // The labels were created empty and both the name and its editor are still unhidden; this call
    // fills them and picks which to show.
    update();
}

// The note field and an open name editor are left untouched, so a record arriving while the user
// types does not wipe the draft.
void PersonRow::setPerson(Person person) {
    person_ = std::move(person);
    update();
}

// The field is filled from the record on each opening, so a draft left from an earlier edit does
// not come back. Focus is set last, once update() has made the field visible.
void PersonRow::beginEditing() {
    nameField_->setText(qs(person_.name));
    editing_ = true;
    update();
    nameField_->setFocus();
}

// Return and the save button both lead here; when the editor is already closed the call does
// nothing, so one edit is handed over once.
void PersonRow::saveName() {
    if (!editing_)
        return;
    editing_ = false;
    update();
    // The model may reload the people at once; nothing of this row is touched afterwards.
    model_.renamePerson(person_, nameField_->text().toStdString());
}

// A second request while the question is still open is ignored, so there is at most one dialog per
// row.
void PersonRow::confirmDelete() {
    if (dialog_)
        return;
    const QString title = qs("「" + person_.name + "」を消しますか？");
    dialog_ = new QMessageBox(this);
    dialog_->setIcon(QMessageBox::Warning);
    dialog_->setWindowTitle(title);
    dialog_->setText(title);
    dialog_->setInformativeText(
        "この人の声紋を消し、会話の話者は「話者1」などに戻します。会話と文字は消えません");
    // The name is the user's own text: shown as written, never as markup.
    makePlain(*dialog_);
    confirm_ = dialog_->addButton("声紋ごと消す", QMessageBox::DestructiveRole);
    dialog_->addButton(QMessageBox::Cancel);
    // Cancel is the default, so pressing Return at once does not delete the person.
    dialog_->setDefaultButton(QMessageBox::Cancel);
    dialog_->setWindowModality(Qt::WindowModal);
    QMessageBox* opened = dialog_;
    // open() returns immediately and the answer arrives here. The clicked button has to be
    // compared before confirm_ is cleared, and both pointers are reset before the model is called,
    // so the accessors no longer hand out a dialog that is about to go. Deletion comes last
    // because the model may then drop this row.
    connect(opened, &QMessageBox::finished, this, [this, opened] {
        const bool confirmed = opened->clickedButton() == confirm_;
        dialog_ = nullptr;
        confirm_ = nullptr;
        opened->deleteLater();
        if (confirmed)
            model_.deletePerson(person_);
    });
    dialog_->open();
}

// Spontaneous show events come from the window system, for example when a minimised window
// returns; the note being typed survives those. A show from within the program fills the field
// from the record again.
void PersonRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        note_->setText(qs(person_.note.value_or("")));
}

// Hides QWidget::update(): inside this class the bare name redraws the row from its record instead
// of scheduling a repaint.
void PersonRow::update() {
    name_->setText(qs(person_.name));
    name_->setVisible(!editing_);
    edit_->setVisible(!editing_);
    nameField_->setVisible(editing_);
    save_->setVisible(editing_);
    // For 3 conversations and 5 samples this reads "会話3件・声紋に入れた声5".
    counts_->setText(qs("会話" + std::to_string(person_.conversationCount) + "件・声紋に入れた声" +
                        std::to_string(person_.samples)));
    {
        // Without the blocker, setDate() would emit dateChanged and the handler would store a
        // consent nobody entered, since the creation day stands in when none is recorded.
        const QSignalBlocker blocker(consentDate_);
        consentDate_->setDate(localDay(person_.consentAt.value_or(person_.createdAt)));
    }
    // Goes by the record and not by the date field, which shows a day even when no consent is
    // stored.
    warning_->setVisible(!person_.consentAt);
    nameAgain_->setVisible(person_.printOutdated);
}

}  // namespace quillmere
