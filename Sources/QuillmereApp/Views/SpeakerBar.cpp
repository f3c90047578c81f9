/*
 * Shows a conversation's speakers as a wrapping row of buttons whose menus play, name or unname a
 * voice. The speakers are a copy taken at construction, and buttons_ runs parallel to it, so one
 * index serves both. The people offered come from the model instead: each change of them refills
 * the menus, and showing the bar loads them from the store when the model has none yet. Choices go
 * straight to the model, and the bar does not change its own copy or button texts afterwards.
 */
#include "QuillmereApp/Views/SpeakerBar.hpp"

#include <QMenu>
#include <QShowEvent>
#include <QStyle>
#include <QToolButton>

#include <exception>
#include <utility>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Widgets/FlowRow.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

/// Voices that speak less than this are never named from a voice print alone.
constexpr double autoNamingSeconds = 30;

bool isAuto(const ConversationSpeaker& speaker) {
    return speaker.assignedBy == ConversationSpeaker::AssignedBy::auto_;
}

}  // namespace

SpeakerBar::SpeakerBar(AppModel& model, std::int64_t conversationID,
                       std::vector<ConversationSpeaker> speakers, bool playable, QWidget* parent)
    : QWidget(parent), model_(model), conversationID_(conversationID),
      speakers_(std::move(speakers)), playable_(playable) {
    // Many speakers go on onto further lines rather than widening the detail column.
    auto* row = new FlowRow(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->setLineSpacing(4);
    row->addWidget(secondaryLabel("話者", TextStyle::callout));
    for (const auto& speaker : speakers_) {
        auto* button = new QToolButton;
        button->setText(mnemonicText(title(speaker)));
        button->setToolTip(help(speaker));
        button->setPopupMode(QToolButton::InstantPopup);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The menu is made empty here and refilled in place later, so it must exist before
        // fillMenus() runs, which dereferences it for each button.
        button->setMenu(new QMenu(button));
        // The menu's arrow is drawn in the button's corner, over the end of a text the button
        // was only made wide enough for: the room for it is added.
        button->setMinimumWidth(
            button->sizeHint().width() +
            button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, button));
        row->addWidget(button);
        buttons_.push_back(button);
    }
    fillMenus();
    connect(&model_, &AppModel::peopleChanged, this, &SpeakerBar::fillMenus);
}

// The returned function holds the model weakly and so does not keep it alive. A bar it makes keeps
// a plain reference, so the model must outlive the bar.
ConversationBrowser::SpeakerBar SpeakerBar::builder(std::weak_ptr<AppModel> model) {
    return [model = std::move(model)](std::int64_t conversationID,
                                      const ConversationBrowser::Speakers& speakers, bool playable,
                                      QWidget* parent) -> QWidget* {
        auto strong = model.lock();
        if (!strong)
            return nullptr;
        return new SpeakerBar(*strong, conversationID, speakers, playable, parent);
    };
}

QString SpeakerBar::title(const ConversationSpeaker& speaker) {
    return qs(speaker.displayName() + (isAuto(speaker) ? "（自動）" : ""));
}

QString SpeakerBar::help(const ConversationSpeaker& speaker) {
    QString text = qs("発話 約" + Formatters::duration(speaker.speechSeconds));
    // An automatic name without a stored similarity gets no note; 0.876 is shown as 0.88.
    if (isAuto(speaker) && speaker.similarity)
        text += QString::asprintf("・声紋の類似度 %.2f で自動で付けました", *speaker.similarity);
    // The limit is exclusive: an unnamed voice of 29.9 seconds gets this note, one of exactly 30
    // does not.
    if (!speaker.personID && speaker.speechSeconds < autoNamingSeconds)
        text += "・30秒未満なので自動では名前を付けません";
    return text;
}

QMenu* SpeakerBar::menu(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index]->menu() : nullptr;
}

void SpeakerBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, such as a restored window, and needs no
    // reload. While the people list stays empty, each other show asks the store again.
    if (event->spontaneous() || !model_.people().empty())
        return;
    // The menus offer the people even before the speaker settings were ever opened.
    std::vector<Person> people;
    if (const auto& store = model_.store()) {
        try {
            people = store->people();
        } catch (const std::exception&) {
        }
    }
    // With no store, or when reading fails, this passes on an empty list, and the menus still
    // offer a new name.
    model_.setPeople(std::move(people));
}

void SpeakerBar::fillMenus() {
    for (std::size_t i = 0; i < speakers_.size(); ++i)
        fillMenu(*buttons_[i]->menu(), speakers_[i]);
}

void SpeakerBar::fillMenu(QMenu& menu, const ConversationSpeaker& speaker) {
    // Clearing deletes the actions the menu owns along with their connections, so a refill leaves
    // no old handlers behind.
    menu.clear();
    const std::int64_t speakerID = speaker.id;
    // Only the first sample is offered, and only when the conversation can be played.
    if (playable_ && !speaker.samples.empty()) {
        const TimeRange range = speaker.samples.front();
        connect(menu.addAction("この声を聞く"), &QAction::triggered, this,
                [this, range] { model_.playSample(conversationID_, range.lower, range.upper); });
    }
    menu.addSection("名前を付ける");
    for (const auto& person : model_.people()) {
        QAction* item = menu.addAction(mnemonicText(qs(person.name)));
        // The person already assigned is greyed out. An unnamed speaker has an empty personID,
        // which equals no id, so everyone can be chosen.
        item->setEnabled(speaker.personID != person.id);
        // The handler keeps the id by value, because the model's list may be replaced while the
        // menu exists.
        const std::int64_t personID = person.id;
        connect(item, &QAction::triggered, this,
                [this, speakerID, personID] { model_.assignVoices({speakerID}, personID); });
    }
    connect(menu.addAction("新しい人…"), &QAction::triggered, this,
            [this, speaker] { startNaming(speaker); });
    if (speaker.personID) {
        connect(menu.addAction("名前を外す"), &QAction::triggered, this,
                [this, speakerID] { model_.assignVoices({speakerID}, std::nullopt); });
    }
}

void SpeakerBar::startNaming(const ConversationSpeaker& speaker) {
    // Each request gets a fresh random id, so naming the same speaker twice makes two distinct
    // targets. The list holds just this one voice.
    naming_.open(model_, NamingTarget{UUID::random(), {speaker.id}, speaker.displayName()}, this);
}

}  // namespace quillmere
