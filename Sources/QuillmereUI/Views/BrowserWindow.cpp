#include "QuillmereUI/Views/BrowserWindow.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Desktop/SplitViewRepair.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Views/ConversationDetailView.hpp"
#include "QuillmereUI/Views/ConversationList.hpp"
#include "QuillmereUI/Views/SummaryPanel.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/FittingScrollArea.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

QDate dayOf(Date date) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(date.secondsSince1970)))
        .date();
}

/// Noon of the day, so that the model's start-of-day arithmetic never falls into the day before.
Date noonOf(const QDate& day) {
    return Date(static_cast<double>(QDateTime(day, QTime(12, 0)).toSecsSinceEpoch()));
}

QWidget* section(const QString& title, QVBoxLayout*& body) {
    auto* box = new QWidget;
    body = new QVBoxLayout(box);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(6);
    QLabel* heading = secondaryLabel(title, TextStyle::subheadline);
    heading->setFont(fontFor(TextStyle::subheadline, true));
    body->addWidget(heading);
    return box;
}

/// A check box on one line whose text is cut in the middle to the width the column gives it,
/// so that a long name neither widens the column nor scrolls it sideways.
class ElidedCheckBox : public QCheckBox {
public:
    explicit ElidedCheckBox(const QString& text) : full_(text) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QCheckBox::resizeEvent(event);
        elide();
    }

private:
    void elide() {
        QStyleOptionButton option;
        initStyleOption(&option);
        const int room =
            width() > 0
                ? style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this).width()
                : fontMetrics().horizontalAdvance(full_);
        const QString shown = mnemonicText(fontMetrics().elidedText(full_, Qt::ElideMiddle, room));
        if (shown != text())
            setText(shown);
    }

    QString full_;
};

/// Keeps a column at least `floor` wide, or as wide as the controls of its content need where
/// that is more, and as tall as its content needs (a wrapped title keeps its lines at the
/// column's width): the splitter then takes room from the other columns, or the window's least
/// size grows, instead of squeezing those controls or laying them over each other.
class ColumnLeast : public QObject {
public:
    ColumnLeast(QWidget* column, QWidget* content, int floor)
        : QObject(column), column_(column), content_(content), floor_(floor) {
        content->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == content_ && event->type() == QEvent::LayoutRequest)
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply() {
        const QSize needs = content_->minimumSizeHint();
        const int least = std::max(floor_, needs.width());
        if (column_->minimumWidth() != least)
            column_->setMinimumWidth(least);
        if (column_->minimumHeight() != needs.height())
            column_->setMinimumHeight(std::max(0, needs.height()));
    }

    QWidget* column_;
    QWidget* content_;
    int floor_;
};

}  // namespace

NoticeBanner::NoticeBanner(ConversationBrowser& browser, int clearMilliseconds, QWidget* parent)
    : QFrame(parent), browser_(browser), clearMilliseconds_(clearMilliseconds) {
    setObjectName("notice");
    setStyleSheet("QFrame#notice { background: rgba(127, 127, 127, 0.22); border-radius: 8px; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    text_ = plainLabel({}, TextStyle::callout);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A long notice (failures counted by reason) scrolls within the room the window gives it.
    auto* area = new FittingScrollArea;
    // The text wraps to the line's width, which the line takes from its text: never sideways.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    area->setStyleSheet("QScrollArea { background: transparent; }");
    // The label sits in a holder of its own: the area sets its content's least height, and a
    // label counts its own least height into the height it says it needs, so one that held it
    // would never again be measured shorter than its longest text so far.
    auto* holder = new QWidget;
    auto* holding = new QVBoxLayout(holder);
    holding->setContentsMargins(0, 0, 0, 0);
    holding->addWidget(text_);
    area->setContent(holder);
    // The area paints what it holds; the line's own background shows through instead.
    holder->setAutoFillBackground(false);
    text_->setAutoFillBackground(false);
    scroll_ = area;
    row->addWidget(scroll_, 1);
    row->addSpacing(8);
    close_ = symbolButton("xmark");
    close_->setObjectName("closeNotice");
    connect(close_, &QAbstractButton::clicked, this, [this] { browser_.setNotice(std::nullopt); });
    row->addWidget(close_, 0, Qt::AlignTop);
    wait_ = new QTimer(this);
    wait_->setSingleShot(true);
    connect(wait_, &QTimer::timeout, this, [this] {
        // Only the text this wait was started for is cleared, never a newer one.
        if (waitingFor_ && browser_.notice() == waitingFor_)
            browser_.setNotice(std::nullopt);
        waitingFor_.reset();
    });
    connect(&browser_, &ConversationBrowser::noticeChanged, this, &NoticeBanner::follow);
    connect(&browser_, &ConversationBrowser::standingNoticeChanged, this, &NoticeBanner::follow);
    follow();
}

bool NoticeBanner::hasText() const { return !text_->text().isEmpty(); }

int NoticeBanner::chromeWidth() const {
    const QMargins margins = layout()->contentsMargins();
    return margins.left() + margins.right() + 8 + close_->sizeHint().width() +
           2 * scroll_->frameWidth();
}

int NoticeBanner::widthWithin(int most) const {
    const int room = std::max(1, most - chromeWidth());
    const QRect text = text_->fontMetrics().boundingRect(QRect(0, 0, room, 1 << 20),
                                                         Qt::TextWordWrap, text_->text());
    // A few pixels beyond the measured text, so that the label never wraps one word sooner.
    return std::min(most, text.width() + 8 + chromeWidth());
}

void NoticeBanner::fitWithin(QSize room) {
    const int width = widthWithin(room.width());
    const int needed = heightForWidth(width);
    // The line is as tall as its text; only a text taller than the room scrolls. A bar shown
    // for nothing would narrow the text, wrap it once more, and then be needed.
    scroll_->setVerticalScrollBarPolicy(needed > room.height() ? Qt::ScrollBarAsNeeded
                                                               : Qt::ScrollBarAlwaysOff);
    setFixedSize(width, std::max(1, std::min(needed, room.height())));
}

int NoticeBanner::heightForWidth(int width) const {
    const QMargins margins = layout()->contentsMargins();
    const int textWidth = width - margins.left() - margins.right() - 8 - close_->sizeHint().width();
    const int text =
        std::max(text_->heightForWidth(std::max(1, textWidth)), close_->sizeHint().height());
    return margins.top() + text + margins.bottom() + 2 * scroll_->frameWidth();
}

void NoticeBanner::follow() {
    const auto& notice = browser_.notice();
    const auto& shown = notice ? notice : browser_.standingNotice();
    setVisible(shown.has_value());
    text_->setText(shown ? qs(*shown) : QString());
    // A lasting state goes only with its cause.
    close_->setVisible(notice.has_value());
    if (notice == waitingFor_)
        return;
    wait_->stop();
    waitingFor_ = notice;
    if (notice)
        wait_->start(clearMilliseconds_);
}

NoticeRow::NoticeRow(ConversationBrowser& browser, int clearMilliseconds, QWidget* parent)
    : QWidget(parent) {
    setObjectName("noticeRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 10);
    row->addStretch(1);
    banner_ = new NoticeBanner(browser, clearMilliseconds);
    row->addWidget(banner_);
    row->addStretch(1);
    // Connected after the banner's own: the text is in place when the row measures it.
    connect(&browser, &ConversationBrowser::noticeChanged, this, &NoticeRow::relayout);
    connect(&browser, &ConversationBrowser::standingNoticeChanged, this, &NoticeRow::relayout);
    relayout();
}

void NoticeRow::relayout() {
    QWidget* window = parentWidget() ? parentWidget() : this;
    if (window != watched_ && window != this) {
        if (watched_)
            watched_->removeEventFilter(this);
        window->installEventFilter(this);
        watched_ = window;
    }
    setVisible(banner_->hasText());
    if (!banner_->hasText())
        return;
    const QMargins margins = layout()->contentsMargins();
    const QMargins outer = window->layout() ? window->layout()->contentsMargins() : QMargins();
    const int width =
        window->width() - margins.left() - margins.right() - outer.left() - outer.right();
    // At most six lines of its text, the rest scrolls: the rest of the window stays for what
    // the notice is about. A share of the window's own height would count into the window's
    // least height and raise it again with every resize, squeezing the columns meanwhile.
    const int height = 6 * banner_->text()->fontMetrics().lineSpacing() + 24;
    banner_->fitWithin(QSize(std::max(80, width), height));
}

QSize NoticeRow::minimumSizeHint() const {
    // The line's own width is the window's less its margins, set at every resize of the window:
    // counted into the window's least size, the window could never again be made narrower.
    return {0, QWidget::minimumSizeHint().height()};
}

bool NoticeRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_ && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void NoticeRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    relayout();
}

SidebarFilters::SidebarFilters(ConversationBrowser& browser, QWidget* parent)
    : QWidget(parent), browser_(browser) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(18);
    scroll->setWidget(inner);
    outer->addWidget(scroll);

    QVBoxLayout* body = nullptr;
    column->addWidget(section("期間", body));
    periods_ = new QButtonGroup(this);
    for (const Period period : allCases<Period>()) {
        auto* button = new QRadioButton(qs(label(period)));
        button->setProperty("period", qs(toRaw(period)));
        periods_->addButton(button, static_cast<int>(period));
        body->addWidget(button);
    }
    connect(periods_, &QButtonGroup::idClicked, this, [this](int id) {
        if (!applying_)
            browser_.setPeriod(static_cast<Period>(id));
    });
    customDays_ = new QWidget;
    auto* days = new QVBoxLayout(customDays_);
    days->setContentsMargins(0, 0, 0, 0);
    from_ = new QDateEdit;
    from_->setDisplayFormat("yyyy/MM/dd");
    from_->setCalendarPopup(true);
    to_ = new QDateEdit;
    to_->setDisplayFormat("yyyy/MM/dd");
    to_->setCalendarPopup(true);
    for (auto [text, edit] : {std::pair{"から", from_}, std::pair{"まで", to_}}) {
        auto* row = new QHBoxLayout;
        row->addWidget(edit, 1);
        row->addWidget(plainLabel(text));
        days->addLayout(row);
    }
    connect(from_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (!applying_)
            browser_.setCustomFrom(noonOf(day));
    });
    connect(to_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (!applying_)
            browser_.setCustomTo(noonOf(day));
    });
    body->addWidget(customDays_);

    sources_ = section("録音元", sourcesLayout_);
    column->addWidget(sources_);

    column->addWidget(section("種類", body));
    for (const ConversationKind kind : allCases<ConversationKind>()) {
        auto* box = new QCheckBox(qs(label(kind)));
        connect(box, &QCheckBox::toggled, this, [this, kind](bool on) {
            if (applying_)
                return;
            auto kinds = browser_.selectedKinds();
            if (on)
                kinds.insert(kind);
            else
                kinds.erase(kind);
            browser_.setSelectedKinds(kinds);
        });
        kinds_.push_back(box);
        body->addWidget(box);
    }
    column->addStretch();

    for (auto signal :
         {&ConversationBrowser::periodChanged, &ConversationBrowser::customFromChanged,
          &ConversationBrowser::customToChanged, &ConversationBrowser::selectedKindsChanged})
        connect(&browser_, signal, this, &SidebarFilters::refresh);
    connect(&browser_, &ConversationBrowser::sourcesChanged, this, &SidebarFilters::rebuildSources);
    connect(&browser_, &ConversationBrowser::selectedSourcesChanged, this,
            &SidebarFilters::rebuildSources);
    rebuildSources();
    refresh();
}

void SidebarFilters::refresh() {
    applying_ = true;
    if (QAbstractButton* button = periods_->button(static_cast<int>(browser_.period())))
        button->setChecked(true);
    customDays_->setVisible(browser_.period() == Period::custom);
    from_->setDate(dayOf(browser_.customFrom()));
    to_->setDate(dayOf(browser_.customTo()));
    const auto kinds = allCases<ConversationKind>();
    for (std::size_t i = 0; i < kinds_.size(); ++i)
        kinds_[i]->setChecked(browser_.selectedKinds().count(kinds[i]) > 0);
    applying_ = false;
}

void SidebarFilters::rebuildSources() {
    applying_ = true;
    while (sourcesLayout_->count() > 1) {
        QLayoutItem* item = sourcesLayout_->takeAt(1);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    if (browser_.sources().empty()) {
        QLabel* none = secondaryLabel("まだありません");
        none->setObjectName("noSources");
        sourcesLayout_->addWidget(none);
    }
    for (const auto& source : browser_.sources()) {
        // One line, cut in the middle when the name is too long for the column.
        auto* box = new ElidedCheckBox(qs(source));
        box->setProperty("source", qs(source));
        box->setToolTip(plainToolTip(qs(source)));
        box->setChecked(browser_.selectedSources().count(source) > 0);
        connect(box, &QCheckBox::toggled, this, [this, source](bool on) {
            if (applying_)
                return;
            auto sources = browser_.selectedSources();
            if (on)
                sources.insert(source);
            else
                sources.erase(source);
            browser_.setSelectedSources(sources);
        });
        sourcesLayout_->addWidget(box);
    }
    applying_ = false;
}

const QString ConversationBrowserView::framesKey =
    splitViewFramesPrefix + QStringLiteral(" ConversationBrowser");

ConversationBrowserView::ConversationBrowserView(ConversationBrowser& browser,
                                                 UserDefaults& defaults, const QString& title,
                                                 const QString& emptyDetail, QWidget* listTop,
                                                 QWidget* listBottom, QWidget* parent)
    : QWidget(parent), browser_(browser), defaults_(defaults), emptyDetail_(emptyDetail) {
    setWindowTitle(title);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QToolBar;
    toolbar->setMovable(false);
    search_ = new QLineEdit;
    search_->setObjectName("search");
    search_->setPlaceholderText("会話を検索（2文字から）");
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(360);
    InputFieldStyle::apply(*search_);
    search_->setText(qs(browser_.query()));
    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { browser_.setQuery(text.toStdString()); });
    connect(&browser_, &ConversationBrowser::queryChanged, this, [this] {
        if (search_->text().toStdString() != browser_.query())
            search_->setText(qs(browser_.query()));
    });
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    toolbar->addWidget(search_);
    auto* toggle = new QToolButton;
    toggle->setIcon(Symbols::icon("sidebar.trailing"));
    toggle->setText("要約・議事録");
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setAutoRaise(true);
    toggle->setObjectName("panelToggle");
    connect(toggle, &QToolButton::clicked, this,
            [this] { defaults_.setBool(SummaryPanel::shownKey, !panelShown()); });
    toggle_ = toggle;
    toolbar->addWidget(toggle);
    column->addWidget(toolbar);

    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->setChildrenCollapsible(false);
    column->addWidget(splitter_, 1);

    sidebar_ = new SidebarFilters(browser_);
    ColumnHeight* sideColumn = columnHeight(sidebar_);
    sideColumn->setMinimumWidth(180);
    sideColumn->setMaximumWidth(280);
    splitter_->addWidget(sideColumn);

    auto* content = new QWidget;
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);
    if (listTop)
        contentColumn->addWidget(listTop);
    list_ = new ConversationListView(browser_, title);
    contentColumn->addWidget(list_, 1);
    if (listBottom)
        contentColumn->addWidget(listBottom);
    ColumnHeight* listColumn = columnHeight(content);
    // The bars above and below the list keep their least width, in whatever state they are.
    int listLeast = 300;
    for (QWidget* bar : {listTop, listBottom})
        if (bar)
            listLeast = std::max(listLeast, bar->minimumSizeHint().width());
    listColumn->setMinimumWidth(listLeast);
    listColumn->setMaximumWidth(520);
    splitter_->addWidget(listColumn);

    detailColumn_ = new QWidget;
    detailLayout_ = new QVBoxLayout(detailColumn_);
    detailLayout_->setContentsMargins(0, 0, 0, 0);
    ColumnHeight* detail = columnHeight(detailColumn_);
    new ColumnLeast(detail, detailColumn_, 260);
    splitter_->addWidget(detail);

    inspectorColumn_ = new QWidget;
    inspectorLayout_ = new QVBoxLayout(inspectorColumn_);
    inspectorLayout_->setContentsMargins(0, 0, 0, 0);
    ColumnHeight* inspector = columnHeight(inspectorColumn_);
    inspector->setMinimumWidth(260);
    inspector->setMaximumWidth(600);
    splitter_->addWidget(inspector);
    splitter_->setStretchFactor(2, 1);
    splitter_->setSizes({210, 380, 600, 340});
    // Widths the user set are kept as column frames in the user defaults.
    const QStringList frames = defaults_.value(framesKey).toStringList();
    if (frames.size() == splitter_->count()) {
        QList<int> widths;
        for (const QString& frame : frames) {
            const QStringList pieces = frame.split(',', Qt::SkipEmptyParts);
            widths << (pieces.size() >= 3 ? static_cast<int>(pieces[2].trimmed().toDouble()) : 0);
        }
        splitter_->setSizes(widths);
    }
    connect(splitter_, &QSplitter::splitterMoved, this, &ConversationBrowserView::saveFrames);

    auto* noticeRow = new NoticeRow(browser_, 8000, this);
    column->addWidget(noticeRow);
    notice_ = noticeRow->banner();

    connect(&browser_, &ConversationBrowser::selectionChanged, this,
            &ConversationBrowserView::rebuildPanes);
    connect(&browser_, &ConversationBrowser::detailRevisionChanged, this,
            &ConversationBrowserView::rebuildPanes);
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == SummaryPanel::shownKey)
            applyPanel();
    });
    rebuildPanes();
    applyPanel();
}

bool ConversationBrowserView::panelShown() const {
    return defaults_.boolValue(SummaryPanel::shownKey);
}

void ConversationBrowserView::applyPanel() {
    const bool shown = panelShown();
    splitter_->widget(3)->setVisible(shown);
    toggle_->setToolTip(shown ? "要約と議事録のパネルを閉じる" : "要約と議事録のパネルを開く");
}

void ConversationBrowserView::rebuildPanes() {
    const auto selection = browser_.selection();
    const QString identity =
        selection ? QString("%1-%2").arg(*selection).arg(browser_.detailRevision()) : QString();
    if (identity == identity_ && (detail_ || !selection) && detailLayout_->count() > 0)
        return;
    identity_ = identity;
    clearLayout(detailLayout_);
    clearLayout(inspectorLayout_);
    detail_ = nullptr;
    summary_ = nullptr;
    if (!selection) {
        detailLayout_->addWidget(emptyState("text.bubble", "会話を選んでください", emptyDetail_));
        inspectorLayout_->addWidget(
            emptyState("list.bullet.rectangle", "要約と議事録", "会話を選ぶと、ここに出ます"));
        return;
    }
    detail_ = new ConversationDetailView(browser_, *selection, defaults_);
    detail_->setObjectName(identity);
    detailLayout_->addWidget(detail_);
    summary_ = new SummaryPanel(browser_, *selection);
    summary_->setObjectName(identity);
    inspectorLayout_->addWidget(summary_);
}

void ConversationBrowserView::saveFrames() {
    QStringList frames;
    int x = 0;
    for (int i = 0; i < splitter_->count(); ++i) {
        QWidget* column = splitter_->widget(i);
        frames << QString("%1.000000, 0.000000, %2.000000, %3.000000, NO, %4")
                      .arg(x)
                      .arg(column->width())
                      .arg(column->height())
                      .arg(column->isVisible() ? "NO" : "YES");
        x += column->width() + splitter_->handleWidth();
    }
    defaults_.setValue(framesKey, frames);
}

}  // namespace quillmere
