/*
 * Fills the list column with one row widget per conversation or search result, or with a busy bar
 * or placeholder when there are none to list. Changes announced by the browser lead to a full
 * rebuild, which picks one of three stacked pages and creates the rows afresh; a selection change
 * moves only the highlight. Rows are snapshots: badge, title and snippets are worked out in their
 * constructors and replaced by the next rebuild. User choices flow back to the browser through its
 * calls for selecting, opening, copying and deleting. A vector of conversation ids runs parallel
 * to the list rows, and a flag held during programmatic changes keeps them from being taken for
 * the user's choice.
 */
#include "QuillmereUI/Views/ConversationList.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

#include "QuillmereCore/Records/EngineNames.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/MarkedText.hpp"
#include "QuillmereUI/Widgets/MinutesText.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

/// A list that does not pick a row by itself when it gains the keyboard focus: the selection is
/// the user's (or the application's) choice, and picking one opens a conversation.
class RowList : public QListWidget {
public:
    // Rows are measured for the viewport's width, so sideways scrolling is switched off, and
    // Adjust lays the items out again when the list is resized.
    RowList() {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setResizeMode(QListView::Adjust);
    }
    /// Gives every row the height its widget needs at the list's width.
    void fitRows() {
        // The floor of 200 keeps heights reasonable while the viewport is still very narrow: at
        // 120 the rows are measured for 200, at 340 for 340.
        const int width = std::max(200, viewport()->width());
        for (int i = 0; i < count(); ++i) {
            QWidget* row = itemWidget(item(i));
            // An item without a widget keeps the size hint it has.
            if (!row)
                continue;
            // A freshly built row may not have run its layout yet; activating it makes the height
            // asked for below reflect the current contents. This needs a row widget that has a
            // layout, as both row classes here do.
            row->layout()->activate();
            // A row whose height depends on its width is measured at the real width; its plain
            // size hint could be too low or too high for the wrapped text.
            const int height =
                row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
            item(i)->setSizeHint(QSize(width, height));
        }
    }

protected:
    // Text wraps differently at a new width, so the stored heights are computed again on each
    // resize.
    void resizeEvent(QResizeEvent* event) override {
        QListWidget::resizeEvent(event);
        fitRows();
    }

    // Qt's item view makes an item current when it gains focus without one. This lets the base
    // class do its work and then takes that choice back.
    void focusInEvent(QFocusEvent* event) override {
        // Must be read before the base class runs, since afterwards a current row picked by Qt
        // looks the same as one that was there already.
        const bool hadCurrent = currentIndex().isValid();
        // Blocks currentRowChanged for the whole detour; otherwise the row picked for a moment
        // would reach the browser as a selection and open a conversation.
        const QSignalBlocker quiet(this);
        QListWidget::focusInEvent(event);
        if (!hadCurrent && currentIndex().isValid()) {
            selectionModel()->clear();
            setCurrentIndex(QModelIndex());
        }
    }
};

// The symbol's name is also kept as a property, because it can't be read back from the rendered
// pixmap. The label has no parent until the caller adds it to a layout.
QLabel* symbolLabel(const QString& symbol, const QColor& color, int size = 14) {
    auto* label = new QLabel;
    label->setPixmap(Symbols::icon(symbol, color).pixmap(size, size));
    label->setProperty("symbol", symbol);
    return label;
}

/// "2026/12/14(月) 09:05", the length and the source, 8 points apart.
QWidget* factsLine(const Conversation& conversation, const QString& extra = {}) {
    // Returned without a parent; the layout the caller adds it to takes it over. Plain rows leave
    // the extra text empty, while search results pass their hit count.
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(
        secondaryLabel(qs(Formatters::dateTime(conversation.startedAt)), TextStyle::caption));
    row->addWidget(
        secondaryLabel(qs(Formatters::duration(conversation.duration())), TextStyle::caption));
    // A long source name is cut in the middle rather than widening the list column.
    auto* source = new ElidedLabel(qs(conversation.source));
    source->setObjectName("source");
    source->setFont(fontFor(TextStyle::caption));
    setTextColor(*source, secondaryColor());
    row->addWidget(source, 1);
    if (!extra.isEmpty())
        row->addWidget(secondaryLabel(extra, TextStyle::caption));
    row->addStretch();
    return line;
}

}  // namespace

QString StatusBadge::waitingText(Stage stage) {
    switch (stage) {
    case Stage::transcribe:
        return "文字起こし待ち";
    case Stage::speakers:
        return "話者の聞き分け待ち";
    case Stage::summarize:
        return "要約待ち";
    case Stage::extra:
        return "追加エンジン待ち";
    case Stage::store:
        return "音声の保管待ち";
    case Stage::done:
        return "完了";
    }
    // Reached only by a value outside the stages listed above, which then gives an empty text.
    return {};
}

// The order of the tests sets the priority. A failure hides even a running job, and a running job
// hides the discarded audio mark. With no error and no progress, a stage other than transcribe
// shows a waiting text nowhere: it falls through to the audio test, and with audio present the
// badge stays empty.
StatusBadge::Look StatusBadge::look(const Conversation& conversation,
                                    const std::optional<JobProgress>& progress) {
    using Kind = Look::Kind;
    if (conversation.error)
        return {Kind::failed, "失敗", "exclamationmark.triangle.fill", {}};
    if (!progress) {
        if (conversation.stage == Stage::transcribe)
            return {Kind::waiting, "文字起こし待ち", {}, {}};
        if (!conversation.audioAvailable)
            return {Kind::audioDiscarded,
                    {},
                    "speaker.slash",
                    "音声は破棄済みです（文字は残っています）"};
        return {};
    }
    // A fraction that is not a usable number shows the stage's waiting text instead.
    if (progress->fraction && std::isfinite(*progress->fraction)) {
        // Truncated rather than rounded, so 100% appears only when the fraction reaches 1: 0.999
        // becomes 99.9 and shows 99%. Values outside the range are clamped first, so 1.3 shows
        // 100% and -0.2 shows 0%. The finite test above also keeps NaN away from the integer cast,
        // where it would be undefined.
        const double percent = std::trunc(std::clamp(*progress->fraction, 0.0, 1.0) * 100);
        return {Kind::progress, QString::number(static_cast<int>(percent)) + "%", {}, {}};
    }
    return {Kind::progress, waitingText(progress->stage), {}, {}};
}

// The look is decided once in the initializer and the switch only draws it, so tests and callers
// reading shown() see exactly what the widgets were built from. New progress needs a new badge.
StatusBadge::StatusBadge(const Conversation& conversation,
                         const std::optional<JobProgress>& progress, QWidget* parent)
    : QWidget(parent), look_(look(conversation, progress)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    using Kind = Look::Kind;
    const QColor red(0xd7, 0x26, 0x1e);
    switch (look_.kind) {
    case Kind::none:
        break;
    case Kind::failed: {
        row->addWidget(symbolLabel(look_.symbol, red, 12));
        QLabel* text = plainLabel(look_.text, TextStyle::caption);
        setTextColor(*text, red);
        row->addWidget(text);
        break;
    }
    case Kind::waiting:
        row->addWidget(secondaryLabel(look_.text, TextStyle::caption));
        break;
    case Kind::audioDiscarded: {
        QLabel* mark = symbolLabel(look_.symbol, secondaryColor(), 12);
        mark->setToolTip(look_.help);
        row->addWidget(mark);
        break;
    }
    case Kind::progress: {
        auto* spinner = new QProgressBar;
        // An equal minimum and maximum turn Qt's progress bar into a busy indicator. The
        // percentage, when there is one, stands in the label beside it.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(28, 8);
        row->addWidget(spinner);
        row->addWidget(plainLabel(look_.text, TextStyle::caption));
        break;
    }
    }
    // Of the looks above, only discarded audio carries a help text; for the others this sets an
    // empty tooltip, which shows nothing.
    setToolTip(look_.help);
}

// A source "Interview" gives "Interview・2026/12/14(月) 09:05"; with an empty source the separator
// is dropped too and the start stands alone.
std::string ConversationRow::untitledName(const Conversation& conversation) {
    const std::string start = Formatters::dateTime(conversation.startedAt);
    return conversation.source.empty() ? start : conversation.source + "・" + start;
}

ConversationRow::ConversationRow(const Conversation& conversation,
                                 const std::optional<JobProgress>& progress, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 3, 4, 3);
    column->setSpacing(3);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    // One line, cut at the end with "…" where the column is narrower than the title.
    // Untitled (no language model to write one), a row names its source and start, so that one
    // import is told from the next; the secondary colour says it is no title.
    auto* title = new ElidedLabel(
        qs(conversation.title.value_or(ConversationRow::untitledName(conversation))), nullptr,
        Qt::ElideRight);
    title->setFont(fontFor(TextStyle::headline));
    if (!conversation.title)
        setTextColor(*title, secondaryColor());
    title->setObjectName("title");
    // The stretch gives spare width to the title, so the badge keeps its own size at the right end
    // of the line.
    first->addWidget(title, 1);
    first->addWidget(new StatusBadge(conversation, progress));
    column->addLayout(first);
    column->addWidget(factsLine(conversation));
    // A missing summary and an empty one are treated alike: the row gets no third line and stays
    // lower.
    if (conversation.summary && !conversation.summary->empty()) {
        QString summary = qs(*conversation.summary);
        // Line breaks become spaces so that the summary runs on as one paragraph in the little
        // room it has.
        summary.replace('\n', ' ');
        auto* text = new MarkedLabel(HighlightedText{summary, {}}, 2);
        text->setObjectName("summary");
        text->setFont(fontFor(TextStyle::callout));
        setTextColor(*text, secondaryColor());
        column->addWidget(text);
    }
}

// Everything that is neither a title nor a summary counts as minutes here. The constructor below
// asks for this text only when the hit has no time.
QString HitSnippet::kindText(HitKind kind) {
    switch (kind) {
    case HitKind::title:
        return "題名";
    case HitKind::summary:
        return "要約";
    default:
        return "議事録";
    }
}

HitSnippet::HitSnippet(const SearchHit& hit, const std::vector<std::string>& terms, QWidget* parent)
    : QWidget(parent) {
    // Lets mouse events pass through the snippet and its children to the widget behind, so a click
    // on the text presses the HitButton that holds it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* left = new QWidget;
    // A shared minimum width lets the hit texts of one result start at the same place, whether the
    // left side shows a time or a kind.
    left->setMinimumWidth(56);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(1);
    // A start time decides the layout: timed hits show a clock and the engines that found them,
    // the rest show the kind of text.
    if (hit.start) {
        auto* time = new QHBoxLayout;
        time->setSpacing(2);
        time->addWidget(symbolLabel("play.circle", accentColor(), 12));
        QLabel* clock = plainLabel(qs(Formatters::clock(*hit.start)), TextStyle::caption);
        clock->setObjectName("time");
        setTextColor(*clock, accentColor());
        time->addWidget(clock);
        time->addStretch();
        leftColumn->addLayout(time);
        QStringList engines;
        for (const auto& engine : hit.engines)
            engines << qs(EngineNames::short_(engine));
        QLabel* names = secondaryLabel(engines.join("・"), TextStyle::caption2);
        names->setObjectName("engines");
        leftColumn->addWidget(names);
    } else {
        QLabel* kind = secondaryLabel(kindText(hit.kind), TextStyle::caption);
        kind->setObjectName("kind");
        leftColumn->addWidget(kind);
    }
    leftColumn->addStretch();
    row->addWidget(left, 0, Qt::AlignTop);

    // The neighbour lines stand dimmed around the hit; only the hit's own text is marked.
    const QString before = hit.before ? qs(*hit.before) + " " : QString();
    // The joining space belongs to the neighbour's string, so the string's size covers the gap too
    // and can serve directly as an offset below.
    const QString after = hit.after ? " " + qs(*hit.after) : QString();
    // Minutes are markup over many lines: the hit shows the line that matched, as plain text.
    const QString own =
        hit.kind == HitKind::minutes ? qs(MinutesText::matchedLine(hit.text, terms)) : qs(hit.text);
    // Terms are searched in the hit's own text before the neighbours are attached, which keeps
    // equal words in the neighbours unmarked. The ranges then move right by the length put in
    // front: with "ab" before, the prefix "ab " has 3 characters and a range starting at 0 moves
    // to 3.
    HighlightedText marked = highlighted(own, terms);
    for (auto& range : marked.ranges)
        range.start += static_cast<int>(before.size());
    marked.text = before + marked.text + after;
    auto* text = new MarkedLabel(marked, 2);
    text->setObjectName("text");
    text->setFont(fontFor(TextStyle::callout));
    QTextCharFormat dim;
    dim.setForeground(secondaryColor());
    QList<QTextLayout::FormatRange> dimmed;
    if (!before.isEmpty())
        dimmed.append({0, static_cast<int>(before.size()), dim});
    // The trailing part is located from the end: with 3 characters before, 5 of the hit and 4
    // after, the text is 12 long and the dimming starts at 8.
    if (!after.isEmpty())
        dimmed.append({static_cast<int>(marked.text.size() - after.size()),
                       static_cast<int>(after.size()), dim});
    // Added on top of the marks already passed to the label; an absent neighbour contributes no
    // range.
    text->addFormats(dimmed);
    row->addWidget(text, 1);
}

// The button paints nothing itself; what is seen is the snippet inside it. The tooltip follows the
// start time, as a hit without one can open the conversation but not a position.
HitButton::HitButton(const SearchHit& hit, const std::vector<std::string>& terms, QWidget* parent)
    : QAbstractButton(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new HitSnippet(hit, terms));
    setToolTip(hit.start ? "この位置から再生" : "会話を開く");
    setCursor(Qt::PointingHandCursor);
}

QSize HitButton::sizeHint() const { return layout()->sizeHint(); }

// The title is highlighted with the same terms as the hits. The hit count in the facts line is the
// full number, not just the hits that get a button.
ResultRow::ResultRow(ConversationBrowser& browser, const ConversationResult& result,
                     const std::vector<std::string>& terms, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 3, 4, 3);
    column->setSpacing(4);
    auto* title = new MarkedLabel(highlighted(qs(result.conversation.displayTitle()), terms), 1);
    title->setObjectName("title");
    title->setFont(fontFor(TextStyle::headline));
    column->addWidget(title);
    column->addWidget(factsLine(result.conversation,
                                QString("%1箇所").arg(static_cast<qlonglong>(result.hits.size()))));
    const std::int64_t id = result.conversation.id;
    // With five hits, this makes three buttons and the line below them reads "ほか2箇所"; with exactly
    // three, that line is left out.
    for (std::size_t i = 0; i < result.hits.size() && i < 3; ++i) {
        auto* button = new HitButton(result.hits[i], terms);
        const std::optional<double> start = result.hits[i].start;
        // The id and start are copied because the result may be gone by the time of the click. The
        // browser is held by reference and must outlive the row.
        QObject::connect(button, &QAbstractButton::clicked, button,
                         [&browser, id, start] { browser.open(id, start); });
        buttons_.push_back(button);
        column->addWidget(button);
    }
    if (result.hits.size() > 3) {
        QLabel* more = secondaryLabel(
            QString("ほか%1箇所").arg(static_cast<qlonglong>(result.hits.size() - 3)),
            TextStyle::caption);
        more->setObjectName("more");
        column->addWidget(more);
    }
}

ConversationListView::ConversationListView(ConversationBrowser& browser, const QString& title,
                                           QWidget* parent)
    : QWidget(parent), browser_(browser), title_(title) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    layout->addWidget(stack_);

    listPage_ = new QWidget;
    auto* listColumn = new QVBoxLayout(listPage_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    header_ = secondaryLabel({}, TextStyle::subheadline);
    header_->setContentsMargins(10, 6, 10, 4);
    listColumn->addWidget(header_);
    // Has to stay a RowList: the member is a plain QListWidget pointer, and rebuild() casts it
    // down without a check to call fitRows().
    list_ = new RowList;
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    listColumn->addWidget(list_);
    stack_->addWidget(listPage_);

    spinner_ = new QWidget;
    auto* spinnerLayout = new QVBoxLayout(spinner_);
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(80);
    spinnerLayout->addWidget(bar, 0, Qt::AlignCenter);
    stack_->addWidget(spinner_);

    placeholder_ = new QWidget;
    placeholderLayout_ = new QVBoxLayout(placeholder_);
    placeholderLayout_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(placeholder_);

    // Passes the user's choice on to the browser. The flag filters out row changes caused by
    // rebuild() and selectCurrent(), and the range test covers -1 for no row as well as a row
    // whose id has not been recorded yet.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (applying_ || row < 0 || row >= static_cast<int>(rowIDs_.size()))
            return;
        browser_.setSelection(rowIDs_[static_cast<std::size_t>(row)]);
    });
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const int row = list_->row(list_->itemAt(at));
        // A click on empty space finds no item, which gives row -1 and no menu.
        if (row < 0)
            return;
        const std::int64_t id = rowIDs_[static_cast<std::size_t>(row)];
        // The list may show conversations or results, so both are searched by id; if both hold it,
        // the copy from the results wins.
        std::optional<Conversation> conversation;
        for (const auto& c : browser_.conversations())
            if (c.id == id)
                conversation = c;
        for (const auto& r : browser_.results())
            if (r.conversation.id == id)
                conversation = r.conversation;
        if (!conversation)
            return;
        QMenu* shown = menu(*conversation);
        // popup() returns at once, so the menu can't be deleted here and instead deletes itself
        // when it closes.
        shown->setAttribute(Qt::WA_DeleteOnClose);
        shown->popup(list_->viewport()->mapToGlobal(at));
    });

    for (auto signal :
         {&ConversationBrowser::conversationsChanged, &ConversationBrowser::resultsChanged,
          &ConversationBrowser::isSearchingChanged, &ConversationBrowser::queryChanged,
          &ConversationBrowser::rowProgressChanged, &ConversationBrowser::periodChanged,
          &ConversationBrowser::selectedSourcesChanged, &ConversationBrowser::selectedKindsChanged})
        connect(&browser_, signal, this, &ConversationListView::rebuild);
    // Moving the highlight needs no new rows, so a selection change skips the rebuild and the list
    // keeps its widgets.
    connect(&browser_, &ConversationBrowser::selectionChanged, this,
            &ConversationListView::selectCurrent);
    // The signals report later changes only; this call fills the list for the state the browser is
    // in now.
    rebuild();
}

void ConversationListView::showPlaceholder(const QString& symbol, const QString& title,
                                           const QString& description,
                                           const std::vector<MenuItem>& actions) {
    // The page is reused for each placeholder, so the previous symbol, texts and buttons go first.
    clearLayout(placeholderLayout_);
    QLabel* mark = symbolLabel(symbol, secondaryColor(), 40);
    placeholderLayout_->addWidget(mark, 0, Qt::AlignHCenter);
    QLabel* heading = plainLabel(title, TextStyle::title2, true);
    heading->setObjectName("placeholderTitle");
    placeholderLayout_->addWidget(heading, 0, Qt::AlignHCenter);
    if (!description.isEmpty()) {
        QLabel* text = secondaryLabel(description);
        text->setObjectName("placeholderDescription");
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignHCenter);
        text->setMaximumWidth(420);
        placeholderLayout_->addWidget(text);
    }
    for (const auto& item : actions) {
        auto* button = new QPushButton(mnemonicText(qs(item.title)));
        // Copied into the click handler, since the items passed in may be temporaries that end
        // with this call. An item without an action gives a button that does nothing.
        auto action = item.action;
        connect(button, &QPushButton::clicked, this, [action] {
            if (action)
                action();
        });
        placeholderLayout_->addWidget(button, 0, Qt::AlignHCenter);
    }
    stack_->setCurrentWidget(placeholder_);
}

// The list and the ids are cleared together and refilled in the same order, because handlers look
// up a row's id by its index. Any new branch that adds an item must add its id as well.
void ConversationListView::rebuild() {
    applying_ = true;
    list_->clear();
    rowIDs_.clear();
    const std::vector<std::string> terms = Store::terms(browser_.query());
    if (browser_.isSearchMode()) {
        // Results are tested before the running search, so results already there stay visible
        // while a search goes on; the busy page appears only when there is nothing to show.
        if (!browser_.results().empty()) {
            content_ = Content::results;
            header_->setText(
                QString("%1件の会話").arg(static_cast<qlonglong>(browser_.results().size())));
            header_->show();
            for (const auto& result : browser_.results()) {
                // Constructing the item with the list appends it. Its size hint from the row is a
                // first value that fitRows() replaces once all rows exist.
                auto* item = new QListWidgetItem(list_);
                auto* row = new ResultRow(browser_, result, terms);
                item->setSizeHint(row->sizeHint());
                list_->setItemWidget(item, row);
                rowIDs_.push_back(result.conversation.id);
            }
            stack_->setCurrentWidget(listPage_);
        } else if (browser_.isSearching()) {
            content_ = Content::searching;
            stack_->setCurrentWidget(spinner_);
        } else {
            content_ = Content::noResults;
            showPlaceholder("magnifyingglass",
                            QString("「%1」の結果はありません").arg(qs(browser_.query())),
                            "つづりを確かめるか、別の言葉で検索してください", {});
        }
    } else if (!browser_.conversations().empty()) {
        content_ = Content::conversations;
        header_->hide();
        for (const auto& conversation : browser_.conversations()) {
            auto* item = new QListWidgetItem(list_);
            std::optional<JobProgress> progress;
            // Progress is looked up by source and start time rather than by conversation id. No
            // entry leaves the optional empty, and the badge then shows the resting state.
            const auto found =
                browser_.rowProgress().find(RowKey{conversation.source, conversation.startedAt});
            if (found != browser_.rowProgress().end())
                progress = found->second;
            auto* row = new ConversationRow(conversation, progress);
            item->setSizeHint(row->sizeHint());
            list_->setItemWidget(item, row);
            rowIDs_.push_back(conversation.id);
        }
        stack_->setCurrentWidget(listPage_);
    } else {
        content_ = Content::empty;
        // There may be no service; the placeholder then has no description and no buttons. With a
        // filter set, the text blames the filter instead and offers no actions.
        const auto service = browser_.service();
        if (browser_.filter().isEmpty())
            showPlaceholder("waveform", "会話がありません",
                            service ? qs(service->emptyListHint()) : QString(),
                            service ? service->emptyListActions() : std::vector<MenuItem>{});
        else
            showPlaceholder("waveform", "会話がありません", "絞り込みに当てはまる会話がありません",
                            {});
    }
    // Runs after the rows are complete; on a placeholder or busy page the list is empty and this
    // does nothing.
    static_cast<RowList*>(list_)->fitRows();
    applying_ = false;
    selectCurrent();
}

// Mirrors the browser's selection in the list and never writes it back. A selected conversation
// that has no row, for example because a filter hides it, just loses its highlight, while the
// browser's selection is left as it is.
void ConversationListView::selectCurrent() {
    applying_ = true;
    const auto selection = browser_.selection();
    int row = -1;
    // Without a selection the loop doesn't run and the row stays -1.
    for (std::size_t i = 0; selection && i < rowIDs_.size(); ++i)
        if (rowIDs_[i] == *selection)
            row = static_cast<int>(i);
    if (row >= 0)
        list_->setCurrentRow(row);
    else
        list_->clearSelection();
    applying_ = false;
}

// Entries capture the id or copies, never the reference passed in, because they are triggered
// after this call has returned. The trash entry appears only if the browser allows editing at the
// time the menu is built.
QMenu* ConversationListView::menu(const Conversation& conversation) {
    auto* menu = new QMenu(this);
    const std::int64_t id = conversation.id;
    menu->addAction("AI 用にコピー", this, [this, id] { browser_.copyForAI(id); });
    if (const auto service = browser_.service()) {
        for (const auto& item : service->extraMenuItems(conversation)) {
            auto action = item.action;
            menu->addAction(mnemonicText(qs(item.title)), this, [action] {
                if (action)
                    action();
            });
        }
    }
    if (browser_.canEdit()) {
        menu->addSeparator();
        menu->addAction("ゴミ箱に入れる…", this,
                        [this, conversation] { askToDelete(conversation); });
    }
    return menu;
}

void ConversationListView::askToDelete(const Conversation& conversation) {
    confirmDelete_ = conversation;
    // Only one confirmation is kept: asking again discards the box still on record before a new
    // one takes its place.
    if (confirmation_)
        confirmation_->deleteLater();
    confirmation_ = new QMessageBox(this);
    confirmation_->setTextFormat(Qt::PlainText);
    confirmation_->setIcon(QMessageBox::Warning);
    confirmation_->setWindowTitle("この会話をゴミ箱に入れますか？");
    // Plain text: the title may come from a recorder and is never read as markup.
    confirmation_->setText("「" + qs(conversation.displayTitle()) +
                           "」を Quillmere のゴミ箱に入れます。30日たつと消えます。それまでは "
                           "Quillmere の「ゴミ箱」から戻せます。");
    makePlain(*confirmation_);
    QPushButton* trash = confirmation_->addButton("ゴミ箱に入れる", QMessageBox::DestructiveRole);
    confirmation_->addButton("キャンセル", QMessageBox::RejectRole);
    const std::int64_t id = conversation.id;
    QMessageBox* box = confirmation_;
    connect(box, &QMessageBox::finished, this, [this, box, trash, id] {
        // Only the trash button counts as consent; cancelling or closing the box in another way
        // leaves the conversation alone.
        const bool confirmed = box->clickedButton() == trash;
        confirmDelete_.reset();
        // A box that has been replaced must not clear the pointer, which by then belongs to the
        // newer box.
        if (confirmation_ == box)
            confirmation_ = nullptr;
        // The box is still emitting finished here, so it is deleted later from the event loop
        // rather than on the spot. The deletion of the conversation comes last, when the
        // confirmation state is already cleared for whatever the browser triggers.
        box->deleteLater();
        if (confirmed)
            browser_.delete_(id);
    });
    // open() doesn't block: it returns at once, and the answer arrives in the handler above.
    confirmation_->open();
}

}  // namespace quillmere
