#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/Date.hpp"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace quillmere {

struct ShellContext;

/// The trash window: the conversations in the library's trash with when each was put there and
/// the days left before it goes for good, each with "put back" and "delete for good" (after a
/// confirmation). The list is read when the window is shown and after each of its actions.
class TrashView : public QWidget {
    Q_OBJECT

public:
    /// Asks whether to delete the conversation for good; by default a dialog.
    using Confirm = std::function<bool(const Conversation&)>;

    explicit TrashView(ShellContext& context, QWidget* parent = nullptr,
                       std::function<Date()> now = &Date::now, Confirm confirm = {});

    /// Days before a conversation trashed at `trashedAt` is deleted: 30 minus the whole days it
    /// has been there (cut towards zero), never below 0.
    static long long daysLeft(Date trashedAt, Date now);
    /// The lines of one row: title, facts, trash time with the days left.
    static QStringList rowTexts(const Conversation& conversation, Date trashedAt, Date now);
    /// The confirmation's title and message.
    static QString confirmTitle();
    static QString confirmMessage(const Conversation& conversation);

    /// Reads the trash again.
    void load();
    const std::vector<Store::TrashEntry>& items() const { return items_; }
    /// The row buttons of the item at `index`.
    QPushButton* restoreButton(std::size_t index) const;
    QPushButton* purgeButton(std::size_t index) const;
    bool showsPlaceholder() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void askPurge(const Conversation& conversation);

    ShellContext& context_;
    std::function<Date()> now_;
    Confirm confirm_;
    std::vector<Store::TrashEntry> items_;
    QStackedLayout* stack_;
    QWidget* placeholder_;
    QWidget* list_;
    QVBoxLayout* rows_;
    std::vector<std::pair<QPushButton*, QPushButton*>> buttons_;
};

}  // namespace quillmere
