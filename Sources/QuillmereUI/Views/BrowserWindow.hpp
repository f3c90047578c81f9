#pragma once

#include <QFrame>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QScrollArea;
class QSplitter;
class QTimer;
class QVBoxLayout;

namespace quillmere {

class ConversationBrowser;
class ConversationDetailView;
class ConversationListView;
class SummaryPanel;
class UserDefaults;

/// The one-line notice over the bottom of the window: the text with a close button; it clears
/// itself a while after a text is set, unless a newer text has taken its place by then.
class NoticeBanner : public QFrame {
public:
    explicit NoticeBanner(ConversationBrowser& browser, int clearMilliseconds = 8000,
                          QWidget* parent = nullptr);
    QLabel* text() const { return text_; }
    QAbstractButton* closeButton() const { return close_; }
    /// The text's area: it scrolls when the banner is given less height than the text needs.
    QScrollArea* textArea() const { return scroll_; }

    /// The height that shows the whole text at `width`.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    void follow();

    ConversationBrowser& browser_;
    int clearMilliseconds_;
    QLabel* text_;
    QScrollArea* scroll_;
    QAbstractButton* close_;
    QTimer* wait_;
    std::optional<std::string> waitingFor_;
};

/// The filter column: period (with the custom days), recording sources and kinds.
class SidebarFilters : public QWidget {
public:
    explicit SidebarFilters(ConversationBrowser& browser, QWidget* parent = nullptr);
    QButtonGroup* periods() const { return periods_; }
    QDateEdit* fromPicker() const { return from_; }
    QDateEdit* toPicker() const { return to_; }
    QWidget* sourcesSection() const { return sources_; }

private:
    void refresh();
    void rebuildSources();

    ConversationBrowser& browser_;
    QButtonGroup* periods_;
    QWidget* customDays_;
    QDateEdit* from_;
    QDateEdit* to_;
    QWidget* sources_;
    QVBoxLayout* sourcesLayout_;
    std::vector<QCheckBox*> kinds_;
    bool applying_ = false;
};

/// The browser window's body: filters, list (with the application's views above and below it),
/// detail and the summary inspector, with the search field, the panel toggle and the notice.
class ConversationBrowserView : public QWidget {
public:
    /// The key under which the column frames are kept.
    static const QString framesKey;

    ConversationBrowserView(ConversationBrowser& browser, UserDefaults& defaults,
                            const QString& title, const QString& emptyDetail,
                            QWidget* listTop = nullptr, QWidget* listBottom = nullptr,
                            QWidget* parent = nullptr);

    /// "42-3": the selected conversation and `detailRevision` the panes were made for.
    const QString& paneIdentity() const { return identity_; }
    bool panelShown() const;
    QLineEdit* searchField() const { return search_; }
    QAbstractButton* panelToggle() const { return toggle_; }
    ConversationListView* list() const { return list_; }
    SidebarFilters* sidebar() const { return sidebar_; }
    ConversationDetailView* detail() const { return detail_; }
    SummaryPanel* summary() const { return summary_; }
    /// The empty-state text of the detail or inspector column while nothing is selected.
    QWidget* detailColumn() const { return detailColumn_; }
    QWidget* inspectorColumn() const { return inspectorColumn_; }
    NoticeBanner* notice() const { return notice_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildPanes();
    void applyPanel();
    void saveFrames();
    void placeNotice();

    ConversationBrowser& browser_;
    UserDefaults& defaults_;
    QString emptyDetail_;
    QString identity_;
    QLineEdit* search_;
    QAbstractButton* toggle_;
    QSplitter* splitter_;
    SidebarFilters* sidebar_;
    ConversationListView* list_;
    QWidget* detailColumn_;
    QVBoxLayout* detailLayout_;
    QWidget* inspectorColumn_;
    QVBoxLayout* inspectorLayout_;
    ConversationDetailView* detail_ = nullptr;
    SummaryPanel* summary_ = nullptr;
    NoticeBanner* notice_;
};

}  // namespace quillmere
