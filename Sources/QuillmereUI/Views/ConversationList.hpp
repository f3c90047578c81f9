#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Search/SearchHit.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"

class QLabel;
class QListWidget;
class QMenu;
class QMessageBox;
class QStackedWidget;
class QVBoxLayout;

namespace quillmere {

class ConversationBrowser;

/// The little status mark at the end of a list row's title line.
class StatusBadge : public QWidget {
public:
    struct Look {
        enum class Kind { none, failed, waiting, audioDiscarded, progress };
        Kind kind = Kind::none;
        QString text;
        QString symbol;
        QString help;
        bool operator==(const Look&) const = default;
    };
    /// The first rule that fits: a failure, the stage waiting, discarded audio, nothing, or the
    /// running job's progress.
    static Look look(const Conversation& conversation, const std::optional<JobProgress>& progress);
    /// The waiting text of a job's stage ("要約待ち", …).
    static QString waitingText(Stage stage);

    StatusBadge(const Conversation& conversation, const std::optional<JobProgress>& progress,
                QWidget* parent = nullptr);
    const Look& shown() const { return look_; }

private:
    Look look_;
};

/// One conversation of the plain list: title and badge, date, length and source, summary.
class ConversationRow : public QWidget {
public:
    ConversationRow(const Conversation& conversation, const std::optional<JobProgress>& progress,
                    QWidget* parent = nullptr);
    /// The title line of a conversation without a title: its source and start
    /// (`Formatters::dateTime`) joined by "・", or the start alone without a source.
    static std::string untitledName(const Conversation& conversation);
};

/// One hit of a search result: where it lies (time and engines, or the kind of text) and the
/// matching text between its neighbours, terms marked.
class HitSnippet : public QWidget {
public:
    HitSnippet(const SearchHit& hit, const std::vector<std::string>& terms,
               QWidget* parent = nullptr);
    /// "題名", "要約" or "議事録" for a hit without a time.
    static QString kindText(HitKind kind);
};

/// A hit snippet as a flat button: pressing it opens the conversation at the hit.
class HitButton : public QAbstractButton {
public:
    HitButton(const SearchHit& hit, const std::vector<std::string>& terms,
              QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override {}
};

/// One conversation of the search results with its hit count and first three hits.
class ResultRow : public QWidget {
public:
    ResultRow(ConversationBrowser& browser, const ConversationResult& result,
              const std::vector<std::string>& terms, QWidget* parent = nullptr);
    const std::vector<HitButton*>& hitButtons() const { return buttons_; }

private:
    std::vector<HitButton*> buttons_;
};

/// The list column: conversations, or search results, or the fitting placeholder; the context
/// menu of each conversation and the confirmation before the trash.
class ConversationListView : public QWidget {
public:
    enum class Content { results, searching, noResults, conversations, empty };

    ConversationListView(ConversationBrowser& browser, const QString& title,
                         QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    Content content() const { return content_; }
    QListWidget* list() const { return list_; }
    /// The results header ("3件の会話").
    QLabel* resultsHeader() const { return header_; }
    /// The placeholder's title, description and buttons as shown now.
    QWidget* placeholder() const { return placeholder_; }

    /// The context menu of a conversation (owned by the caller).
    QMenu* menu(const Conversation& conversation);
    /// The trash confirmation while it is open.
    QMessageBox* confirmation() const { return confirmation_; }
    const std::optional<Conversation>& confirmDelete() const { return confirmDelete_; }
    /// Opens the trash confirmation for the conversation.
    void askToDelete(const Conversation& conversation);

private:
    void rebuild();
    void showPlaceholder(const QString& symbol, const QString& title, const QString& description,
                         const std::vector<MenuItem>& actions);
    void selectCurrent();

    ConversationBrowser& browser_;
    QString title_;
    Content content_ = Content::empty;
    QStackedWidget* stack_;
    QWidget* listPage_;
    QLabel* header_;
    QListWidget* list_;
    QWidget* spinner_;
    QWidget* placeholder_;
    QVBoxLayout* placeholderLayout_;
    QMessageBox* confirmation_ = nullptr;
    std::optional<Conversation> confirmDelete_;
    std::vector<std::int64_t> rowIDs_;
    bool applying_ = false;
};

}  // namespace quillmere
