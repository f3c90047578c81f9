#include "QuillmereApp/Views/NameVoicesSheet.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <utility>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Views/LocalDay.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/SymbolLabel.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

NameVoicesSheet::NameVoicesSheet(AppModel& model, NamingTarget target, QWidget* parent,
                                 std::function<Date()> clock)
    : QDialog(parent), model_(model), target_(std::move(target)), consentAt_(clock()) {
    setModal(true);
    setFixedWidth(width);
    setWindowTitle(qs(target_.title + "に名前を付ける"));

    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column_ = column;

    heading_ = plainLabel(qs(target_.title + "に名前を付ける"), TextStyle::headline);
    column->addWidget(heading_);

    auto* section = new FormSection;
    auto* choiceForm = new QFormLayout;
    picker_ = new QComboBox;
    picker_->setObjectName("whoseVoice");
    choiceForm->addRow("だれの声", picker_);
    section->rows()->addLayout(choiceForm);

    newPerson_ = new QWidget;
    auto* fields = new QVBoxLayout(newPerson_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(10);
    auto* form = new QFormLayout;
    name_ = new QLineEdit;
    name_->setPlaceholderText("名前");
    InputFieldStyle::apply(*name_);
    form->addRow("名前", name_);
    consent_ = new QCheckBox("本人の同意を得ている");
    form->addRow(consent_);
    consentDate_ = new QDateEdit;
    consentDate_->setCalendarPopup(true);
    consentDate_->setDisplayFormat("yyyy/MM/dd");
    consentDate_->setDate(localDay(consentAt_));
    form->addRow("同意を得た日", consentDate_);
    note_ = new QLineEdit;
    note_->setPlaceholderText("メモ（任意・所属など）");
    InputFieldStyle::apply(*note_);
    form->addRow("メモ（任意・所属など）", note_);
    fields->addLayout(form);
    fields->addWidget(captionText(
        "声紋（声の特徴）は個人情報保護法の「個人識別符号」にあたることがあります。"
        "声を録って名前を付けることを本人に伝え、了解をもらった人だけを登録してください"));
    section->rows()->addWidget(newPerson_);
    section->rows()->addWidget(
        captionText("名前を付けると、過去の会話の似た声にもさかのぼって名前が付きます"
                    "（30秒以上話していて、よく似ているときだけ）"));
    column->addWidget(section);

    // The sheet keeps the height of its tallest state; what a shorter one leaves goes here.
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton("キャンセル");
    cancel_->setAutoDefault(false);
    save_ = new QPushButton("名前を付ける");
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    fillPicker();
    connect(&model_, &AppModel::peopleChanged, this, &NameVoicesSheet::fillPicker);
    connect(picker_, &QComboBox::currentIndexChanged, this, &NameVoicesSheet::update);
    connect(name_, &QLineEdit::textChanged, this, &NameVoicesSheet::update);
    connect(consent_, &QCheckBox::toggled, this, &NameVoicesSheet::update);
    connect(consentDate_, &QDateEdit::dateChanged, this,
            [this](const QDate& day) { consentAt_ = onDay(day, consentAt_); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &NameVoicesSheet::save);
    update();
}

void NameVoicesSheet::fillPicker() {
    // The choice follows the person, not the position, when the list changes under it.
    const std::int64_t chosen = choice();
    const QSignalBlocker blocker(picker_);
    picker_->clear();
    picker_->addItem("新しい人", QVariant::fromValue<qint64>(0));
    for (const auto& person : model_.people())
        picker_->addItem(qs(person.name), QVariant::fromValue<qint64>(person.id));
    const int index = picker_->findData(QVariant::fromValue<qint64>(chosen));
    picker_->setCurrentIndex(index < 0 ? 0 : index);
    update();
}

std::int64_t NameVoicesSheet::choice() const {
    const QVariant data = picker_->currentData();
    return data.isValid() ? data.value<qint64>() : 0;
}

bool NameVoicesSheet::canSave() const {
    if (choice() != 0)
        return true;
    return !text::trim(name_->text().toStdString()).empty() && consent_->isChecked();
}

void NameVoicesSheet::update() {
    // Hiding the new-person fields keeps what was typed for when "新しい人" is chosen again.
    newPerson_->setVisible(choice() == 0);
    consentDate_->setEnabled(consent_->isChecked());
    save_->setEnabled(canSave());
    fitHeight();
}

void NameVoicesSheet::fitHeight() {
    // At the sheet's fixed width its notes wrap onto lines that only heightForWidth counts,
    // which the layout's own least height leaves out. The least height is that of the state
    // with the new person's fields, the tallest, whichever state is shown: at it no state is
    // squeezed, and choosing another does not make the sheet jump.
    column_->activate();
    const int now = column_->totalHeightForWidth(width);
    if (!newPerson_->isHidden())
        leastHeight_ = std::max(leastHeight_, now);
    setMinimumHeight(std::max(leastHeight_, now));
    adjustSize();
}

void NameVoicesSheet::save() {
    if (!canSave())
        return;
    if (const std::int64_t person = choice(); person != 0) {
        model_.assignVoices(target_.speakerIDs, person);
    } else if (model_.store()) {
        // The store trims the name and keeps an empty note as none.
        model_.registerPerson(name_->text().toStdString(), consentAt_, note_->text().toStdString(),
                              target_.speakerIDs);
    }
    accept();
}

void NamingSheetSlot::open(AppModel& model, NamingTarget target, QWidget* parent) {
    if (sheet_)
        sheet_->reject();
    naming_ = target;
    sheet_ = new NameVoicesSheet(model, std::move(target), parent);
    sheet_->setWindowModality(Qt::WindowModal);
    NameVoicesSheet* opened = sheet_;
    QObject::connect(opened, &QDialog::finished, opened, [this, opened] {
        if (sheet_ == opened) {
            naming_.reset();
            sheet_ = nullptr;
        }
        opened->deleteLater();
    });
    sheet_->open();
}

}  // namespace quillmere
