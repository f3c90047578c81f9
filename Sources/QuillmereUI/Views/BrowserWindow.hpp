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

/// The notice line: the browser's notice with a close button; it clears itself a while after a
/// text is set, unless a newer text has taken its place by then. Without a notice it shows the
/// standing notice (a state that lasts), which has no close button and no timer.
class NoticeBanner : public QFrame {
public:
    explicit NoticeBanner(ConversationBrowser& browser, int clearMilliseconds = 8000,
                          QWidget* parent = nullptr);
    QLabel* text() const { return text_; }
    QAbstractButton* closeButton() const { return close_; }
    /// The text's area: it scrolls when the banner is given less height than the text needs.
    QScrollArea* textArea() const { return scroll_; }
    /// Whether there is a text to show.
    bool hasText() const;

    /// The height that shows the whole text at `width`.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    /// The width that holds the text unwrapped, or wrapped at `most` when it is longer.
    int widthWithin(int most) const;
    /// Takes the size its text needs within `room`: as wide as the text up to the room's width,
    /// as tall as the wrapped text up to its height (a longer text scrolls).
    void fitWithin(QSize room);

private:
    void follow();
    int chromeWidth() const;

    ConversationBrowser& browser_;
    int clearMilliseconds_;
    QLabel* text_;
    QScrollArea* scroll_;
    QAbstractButton* close_;
    QTimer* wait_;
    std::optional<std::string> waitingFor_;
};

/// The row of a window that holds its notice line, centred at the window's foot below
/// everything else, so that the line never covers a control. It lays the line out again on every
/// change of the text and of the window's size, and takes no room while there is no text.
class NoticeRow : public QWidget {
public:
    explicit NoticeRow(ConversationBrowser& browser, int clearMilliseconds = 8000,
                       QWidget* parent = nullptr);
    NoticeBanner* banner() const { return banner_; }
    /// Fits the line to the window as it is now.
    void relayout();
    /// No width of its own: the line takes the window's width as it is, so a notice never keeps
    /// the user from making the window narrower.
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    NoticeBanner* banner_;
    QWidget* watched_ = nullptr;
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

private:
    void rebuildPanes();
    void applyPanel();
    void saveFrames();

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
