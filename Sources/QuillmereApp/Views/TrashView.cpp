/*
 * Lists the trashed conversations with the days each has left, and lets the user restore one or
 * delete it for good. Showing the view runs load(), which reads the store into items_, brings the
 * model's trash count in line and calls rebuild() to make the rows anew. Both row buttons end in
 * load() again, so the list follows the store rather than being edited in place. Deletion first
 * passes through a confirmation that the caller can replace, as it can the clock.
 */
#include "QuillmereApp/Views/TrashView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// Plain text format keeps markup characters in the text from being interpreted.
QLabel* caption(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

ElidedLabel* elidedCaption(const QString& text) {
    auto* label = new ElidedLabel(text, nullptr, Qt::ElideRight);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// Counts whole elapsed days, cut toward zero: 2.9 days after trashing, 2 have passed and 28 are
// left; after 29.5 days 1 is left. From day 30 on the result stays 0. A trashing time a few hours
// ahead of now still gives 30.
long long TrashView::daysLeft(Date trashedAt, Date now) {
    const double days = std::trunc((now.secondsSince1970 - trashedAt.secondsSince1970) / 86400.0);
    const double left = 30.0 - days;
    return left < 0 ? 0 : static_cast<long long>(left);
}

// The order is fixed, since rebuild() picks the texts by index: title, then start, length and
// source, then the trashing time with the days left.
QStringList TrashView::rowTexts(const Conversation& conversation, Date trashedAt, Date now) {
    const auto q = [](const std::string& text) { return QString::fromStdString(text); };
    return {q(conversation.displayTitle()),
            q(Formatters::dateTime(conversation.startedAt)) + "・" +
                q(Formatters::duration(conversation.duration())) + "・" + q(conversation.source),
            "ゴミ箱に入れた: " + q(Formatters::dateTime(trashedAt)) + "（あと" +
                QString::number(daysLeft(trashedAt, now)) + "日で消えます）"};
}

QString TrashView::confirmTitle() { return "この会話を完全に消しますか？"; }

QString TrashView::confirmMessage(const Conversation& conversation) {
    return "「" + QString::fromStdString(conversation.displayTitle()) +
           "」の文字起こし・要約・音声を消します。元に戻せません。";
}

TrashView::TrashView(ShellContext& context, QWidget* parent, std::function<Date()> now,
                     Confirm confirm)
    : QWidget(parent), context_(context), now_(std::move(now)), confirm_(std::move(confirm)) {
    // The modal box is only the default, used when the caller passes no confirmation of its own.
    if (!confirm_)
        confirm_ = [this](const Conversation& conversation) {
            QMessageBox box(QMessageBox::Warning, confirmTitle(), confirmTitle(),
                            QMessageBox::NoButton, this);
            box.setInformativeText(confirmMessage(conversation));
            makePlain(box);
            QPushButton* purge = box.addButton("完全に消す", QMessageBox::DestructiveRole);
            box.addButton("キャンセル", QMessageBox::RejectRole);
            box.exec();
            // Only the destructive button counts as a yes; cancelling or closing the box with
            // Escape returns false.
            return box.clickedButton() == purge;
        };
    stack_ = new QStackedLayout(this);

    placeholder_ = new QWidget;
    auto* empty = new QVBoxLayout(placeholder_);
    empty->addStretch(1);
    auto* icon = new QLabel;
    icon->setPixmap(Symbols::icon("trash").pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel("ゴミ箱は空です");
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    auto* description = caption("消した会話は、30日のあいだここに残り、戻せます");
    description->setAlignment(Qt::AlignCenter);
    empty->addWidget(icon);
    empty->addWidget(title);
    empty->addWidget(description);
    empty->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    list_ = new QWidget;
    auto* column = new QVBoxLayout(list_);
    // The rows have a layout of their own inside the column, so rebuild() can empty it without
    // touching the footer and the stretch below.
    rows_ = new QVBoxLayout;
    rows_->setSpacing(0);
    column->addLayout(rows_);
    auto* footer = caption("ゴミ箱に入れてから30日たった会話は、音声も文字も自動で消えます");
    footer->setWordWrap(true);
    column->addWidget(footer);
    column->addStretch(1);
    scroll->setWidget(list_);

    // The order matters: rebuild() and showsPlaceholder() take index 0 for the placeholder and 1
    // for the list.
    stack_->addWidget(placeholder_);
    stack_->addWidget(scroll);
    // items_ is still empty here, so the placeholder shows until the first show event loads the
    // entries. The call needs stack_, rows_ and now_ to be set already.
    rebuild();
}

void TrashView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show that comes from the window system, such as a restored window, does not read the store
    // again.
    if (!event->spontaneous())
        load();
}

// Without a store, or when reading it fails, the list becomes empty: the placeholder appears and
// the trash count goes to 0.
void TrashView::load() {
    AppModel& model = context_.model;
    std::vector<Store::TrashEntry> found;
    if (model.store()) {
        try {
            found = model.store()->trashedConversations();
        } catch (const std::exception&) {
            found.clear();
        }
    }
    items_ = std::move(found);
    const auto count = static_cast<std::int64_t>(items_.size());
    // The count is set only when it differs, which spares the model a needless update.
    if (count != model.trashCount())
        model.setTrashCount(count);
    rebuild();
}

void TrashView::rebuild() {
    // takeAt() hands the item over, and deleting a layout item does not delete its widget, so both
    // are deleted. The row takes its labels and buttons with it.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // These pointers refer to the buttons just deleted and must go before new ones are added.
    buttons_.clear();
    // The time is read once, so that all rows count their days from the same moment.
    const Date now = now_();
    for (const auto& entry : items_) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(6, 3, 6, 3);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        const QStringList parts = rowTexts(entry.conversation, entry.trashedAt, now);
        // The title and the line with the source are cut at their end to the room beside the
        // buttons (the whole text is their tooltip), so a long one neither pushes the buttons
        // out of the window nor makes the list scroll sideways.
        auto* title = new ElidedLabel(parts[0], nullptr, Qt::ElideRight);
        QFont headline = title->font();
        headline.setBold(true);
        title->setFont(headline);
        title->setMaximumWidth(380);
        texts->addWidget(title);
        texts->addWidget(elidedCaption(parts[1]));
        texts->addWidget(caption(parts[2]));
        line->addLayout(texts, 1);
        auto* restore = new QPushButton("戻す");
        auto* purge = new QPushButton("完全に消す…");
        line->addWidget(restore);
        line->addWidget(purge);
        // The handlers keep copies of the id and the conversation, because load() replaces items_
        // and would leave references into it dangling.
        const std::int64_t id = entry.conversation.id;
        connect(restore, &QPushButton::clicked, this, [this, id] {
            context_.model.restore(id);
            load();
        });
        const Conversation conversation = entry.conversation;
        connect(purge, &QPushButton::clicked, this,
                [this, conversation] { askPurge(conversation); });
        buttons_.emplace_back(restore, purge);
        rows_->addWidget(row);
    }
    stack_->setCurrentIndex(items_.empty() ? 0 : 1);
}

// A refusal leaves the store and the list as they are. After a yes the list is read again, so it
// shows what the store really holds, whatever came of the purge.
void TrashView::askPurge(const Conversation& conversation) {
    if (!confirm_(conversation))
        return;
    context_.model.purge(conversation.id);
    load();
}

// The index follows the order of the rows; one past the end gives null. The pointer is good only
// until the next rebuild().
QPushButton* TrashView::restoreButton(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index].first : nullptr;
}

QPushButton* TrashView::purgeButton(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index].second : nullptr;
}

bool TrashView::showsPlaceholder() const { return stack_->currentIndex() == 0; }

}  // namespace quillmere
