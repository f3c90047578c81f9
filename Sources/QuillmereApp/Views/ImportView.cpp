/*
 * Lets the user bring audio into the library and follow its processing. Buttons, switch and drop
 * zone only pass requests to AppModel; the view changes when the model signals back, and
 * showSettings(), showJobs() and showRefused() then redraw their part from the model's current
 * state. The constructor calls these three once at its end, after the widgets and connections
 * exist. ImportStatus::of() turns a recording and the progress map into the state that
 * makeStatus() draws at the right of a row. The view holds a reference to the model, which must
 * therefore outlive it.
 */
#include "QuillmereApp/Views/ImportView.hpp"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr const char* watchFolderMessage =
    "見張るフォルダを選んでください（入った音声ファイルを自動で取り込みます）";

// A tray with an arrow into it, and a filled circle with a check mark.
constexpr const char* dropSymbol =
    R"(<svg viewBox="0 0 16 16"><path d="M8 1.5 L8 10 M4.8 6.8 L8 10 L11.2 6.8" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/><path d="M2.5 9 L2.5 14 L13.5 14 L13.5 9" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr const char* checkSymbol =
    R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="currentColor"/><path d="M4.6 8.2 L7 10.6 L11.4 5.6" fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

const QColor doneGreen(52, 168, 83);

// The label is fixed to the size the picture is drawn at, so a layout cannot stretch it.
QLabel* symbolLabel(const char* svg, int size, const QColor& color) {
    auto* label = new QLabel;
    label->setPixmap(QPixmap::fromImage(Symbols::drawSVG(QString::fromUtf8(svg), size, color)));
    label->setFixedSize(size, size);
    return label;
}

}  // namespace

// The order of the tests decides. An error wins even while a progress entry exists, so a failed
// recording offers the retry button. A progress entry comes next: transcribing at 0.4 gives a
// running state with fraction 0.4. Only without either does the recording's own stage count, so
// the same recording would then be waiting for transcription.
ImportStatus ImportStatus::of(const Recording& recording,
                              const std::map<std::int64_t, JobProgress>& progress) {
    if (recording.error)
        return {Kind::retry, "やり直す", std::nullopt};
    if (auto running = progress.find(recording.id); running != progress.end()) {
        const char* text = running->second.stage == Stage::transcribe  ? "文字起こし中"
                           : running->second.stage == Stage::summarize ? "要約中"
                                                                       : "音声を保管中";
        return {Kind::running, text, running->second.fraction};
    }
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added stage. The done stage leaves the switch for the final return.
    switch (recording.stage) {
    case Stage::transcribe:
        return {Kind::waiting, "文字起こし待ち", std::nullopt};
    case Stage::speakers:
        return {Kind::waiting, "話者の聞き分け待ち", std::nullopt};
    case Stage::summarize:
        return {Kind::waiting, "要約待ち", std::nullopt};
    case Stage::extra:
        return {Kind::waiting, "追加エンジン待ち", std::nullopt};
    case Stage::store:
        return {Kind::waiting, "音声の保管待ち", std::nullopt};
    case Stage::done:
        break;
    }
    return {Kind::done, "完了", std::nullopt};
}

// Drop zone.

DropZone::DropZone(std::function<void(std::vector<fs::path>)> onDrop, QWidget* parent)
    : QWidget(parent), onDrop_(std::move(onDrop)) {
    setAcceptDrops(true);
    setFixedHeight(90);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(4);
    stack->setAlignment(Qt::AlignCenter);
    auto* symbol = symbolLabel(dropSymbol, 24, palette().color(QPalette::WindowText));
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = plainLabel(qs("音声ファイルやフォルダをここにドロップ"));
    title->setAlignment(Qt::AlignHCenter);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    auto* formats = secondaryLabel(qs("WAV・M4A・MP3・FLAC・Ogg Opus"), TextStyle::caption);
    formats->setAlignment(Qt::AlignHCenter);
    stack->addWidget(formats, 0, Qt::AlignHCenter);
}

// The colour depends on targeted_, which setTargeted() changes while files hover over the zone.
void DropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is 2 wide and centred on the outline, so insetting the rectangle by 1 keeps the
    // stroke whole. At the fixed height of 90, the outline runs from 1 to 89 and the stroke from 0
    // to 90.
    QPen pen(targeted_ ? accentColor() : secondaryColor(), 2);
    pen.setDashPattern({3, 3});  // in units of the pen's width: 6-point dashes and gaps
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The stroke lies inside the bounds.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

// Repaints only on a real change; repeated calls with the same value cost nothing.
void DropZone::setTargeted(bool value) {
    if (value == targeted_)
        return;
    targeted_ = value;
    update();
}

// A drag without links is left unaccepted, so it neither highlights the zone nor can be dropped
// here.
void DropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    setTargeted(true);
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void DropZone::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the highlight has to be taken off here.
    setTargeted(false);
    std::vector<fs::path> urls;
    for (const auto& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            urls.emplace_back(url.toLocalFile().toStdString());
    }
    event->acceptProposedAction();
    // An empty std::function would throw when called, so a zone made without a handler just
    // ignores the files.
    if (onDrop_)
        onDrop_(std::move(urls));
}

// The window's content.

ImportView::ImportView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setMinimumSize(minimumWidth, minimumHeight);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(14);

    // The zone only collects local paths; checking and importing them happens in this view's
    // drop().
    dropZone_ = new DropZone([this](std::vector<fs::path> urls) { drop(urls); });
    stack->addWidget(dropZone_);

    auto* buttons = new QHBoxLayout;
    chooseFiles_ = new QPushButton(qs("音声ファイルを選ぶ…"));
    voiceMemos_ = new QPushButton(qs("ボイスメモから取り込む"));
    autoSwitch_ = new QCheckBox(qs("自動で取り込む"));
    autoSwitch_->setToolTip(qs("ボイスメモのフォルダを5分おきに見て、新しい録音を取り込みます"));
    buttons->addWidget(chooseFiles_);
    buttons->addWidget(voiceMemos_);
    buttons->addWidget(autoSwitch_);
    buttons->addStretch(1);
    stack->addLayout(buttons);

    auto* box = new QGroupBox(qs("監視するフォルダ"));
    auto* boxStack = new QVBoxLayout(box);
    auto* folderRow = new QHBoxLayout;
    folderRow->setContentsMargins(4, 4, 4, 4);
    folder_ = new ElidedLabel;
    chooseFolder_ = new QPushButton(qs("選ぶ…"));
    stopWatching_ = new QPushButton(qs("やめる"));
    folderRow->addWidget(folder_, 1);
    folderRow->addWidget(chooseFolder_);
    folderRow->addWidget(stopWatching_);
    boxStack->addLayout(folderRow);
    auto* folderNote = secondaryLabel(
        qs("このフォルダに入った音声は、書き終わったところで自動で取り込みます（Plaud "
           "などの書き出し先に）"),
        TextStyle::caption);
    folderNote->setWordWrap(true);
    boxStack->addWidget(folderNote);
    stack->addWidget(box);

    stack->addWidget(plainLabel(qs("処理の状況"), TextStyle::headline));
    jobs_ = new QListWidget;
    jobs_->setSelectionMode(QAbstractItemView::NoSelection);
    jobs_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    stack->addWidget(jobs_, 1);
    emptyList_ = secondaryLabel(qs("まだ何も取り込んでいません"));
    // The label is a child of the viewport and not in a layout, so it lies over the list and
    // survives jobs_->clear(). The price is that placeOverlays() has to set its geometry by hand.
    emptyList_->setParent(jobs_->viewport());
    emptyList_->setAlignment(Qt::AlignCenter);

    refused_ = new QWidget;
    refused_->setObjectName("refusedImports");
    auto* refusedStack = new QVBoxLayout(refused_);
    refusedStack->setContentsMargins(0, 0, 0, 0);
    auto* refusedHead = new QHBoxLayout;
    auto* refusedTitle = plainLabel(qs("取り込めなかったファイル"), TextStyle::headline);
    setTextColor(*refusedTitle, QColor(0xd7, 0x26, 0x1e));
    auto* dismiss = new QPushButton(qs("閉じる"));
    dismiss->setObjectName("dismissRefusedImports");
    refusedHead->addWidget(refusedTitle);
    refusedHead->addStretch(1);
    refusedHead->addWidget(dismiss);
    refusedStack->addLayout(refusedHead);
    refusedList_ = new QListWidget;
    refusedList_->setSelectionMode(QAbstractItemView::NoSelection);
    refusedList_->setWordWrap(true);
    // The limit makes a long list of refused files scroll in its own box, leaving the remaining
    // height to the jobs list.
    refusedList_->setMaximumHeight(120);
    refusedStack->addWidget(refusedList_);
    stack->addWidget(refused_);
    // The button does not hide the box itself. showRefused() does that once the model reports a
    // change and its list is empty.
    connect(dismiss, &QAbstractButton::clicked, this, [this] { model_.dismissRefusedImports(); });
    connect(&model_, &AppModel::refusedImportsChanged, this, [this] { showRefused(); });

    auto* noticeRow = new NoticeRow(model_.browser(), 8000, this);
    noticeRow->layout()->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(noticeRow);
    notice_ = noticeRow->banner();

    connect(chooseFiles_, &QAbstractButton::clicked, this, [this] { chooseFiles(model_); });
    connect(voiceMemos_, &QAbstractButton::clicked, this,
            [this] { model_.importVoiceMemos(false); });
    // Does nothing when the settings already hold this value, so a toggle that changes nothing
    // does not save.
    connect(autoSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on == model_.settings().autoVoiceMemos)
            return;
        model_.editSettings([on](AppSettings& settings) { settings.autoVoiceMemos = on; });
        model_.saveSettings();
    });
    connect(chooseFolder_, &QAbstractButton::clicked, this, [this] { chooseWatchFolder(); });
    // An empty watchFolder stands for no watched folder, so stopping means clearing it. This
    // button is visible only while a folder is set.
    connect(stopWatching_, &QAbstractButton::clicked, this, [this] {
        model_.editSettings([](AppSettings& settings) { settings.watchFolder.clear(); });
        model_.saveSettings();
    });
    connect(&model_, &AppModel::settingsChanged, this, [this] { showSettings(); });
    // Job and progress changes both rebuild the whole list, since a row's status depends on the
    // recording as well as on its progress entry.
    connect(&model_, &AppModel::jobsChanged, this, [this] { showJobs(); });
    connect(&model_, &AppModel::progressChanged, this, [this] { showJobs(); });
    connect(&model_.browser(), &ConversationBrowser::noticeChanged, this,
            [this] { placeOverlays(); });

    // The signals report only later changes, so the present state is drawn once by hand.
    showSettings();
    showJobs();
    showRefused();
}

// Refills the list from the model and hides the whole box, with its title and button, when nothing
// was refused.
void ImportView::showRefused() {
    const auto& refused = model_.refusedImports();
    refusedList_->clear();
    // List items are plain text: a file name holding markup or "&" shows as it is.
    for (const auto& line : refused)
        refusedList_->addItem(qs(line));
    refused_->setVisible(!refused.empty());
}

// Without a store or a pipeline the files are dropped silently. If expanding the paths yields no
// audio files, the browser's notice says so, and the notice row of this view is bound to that same
// browser.
void ImportView::drop(const std::vector<fs::path>& urls) {
    if (!model_.store() || !model_.pipeline())
        return;
    auto files = AppModel::expand(urls);
    if (files.empty()) {
        model_.browser().setNotice("音声ファイルが見つかりません");
        return;
    }
    model_.importFiles(files, SourceKind::file, "ファイル");
}

void ImportView::chooseWatchFolder() {
    // No folder chosen leaves the settings as they are, so an earlier watched folder stays in
    // force.
    auto folder = chooseFolder(model_, watchFolderMessage);
    if (!folder)
        return;
    // The path is copied into the lambda as text, the form in which watchFolder keeps it.
    model_.editSettings(
        [path = folder->string()](AppSettings& settings) { settings.watchFolder = path; });
    model_.saveSettings();
}

void ImportView::showSettings() {
    const auto& settings = model_.settings();
    {
        // setChecked() would emit toggled and run the handler that edits and saves settings.
        // Blocking the signals keeps a redraw from acting like a click; the block ends with this
        // scope.
        const QSignalBlocker quiet(autoSwitch_);
        autoSwitch_->setChecked(settings.autoVoiceMemos);
    }
    // One flag drives the text, its colour and the stop button, so the three cannot disagree.
    const bool watching = !settings.watchFolder.empty();
    folder_->setFullText(watching ? qs(settings.watchFolder) : qs("指定していません"));
    setTextColor(*folder_, watching ? palette().color(QPalette::WindowText) : secondaryColor());
    stopWatching_->setVisible(watching);
}

// Builds the rows anew from model_.jobs() instead of updating them in place, so no row widget may
// be remembered across calls.
void ImportView::showJobs() {
    // The scroll offset is read before clear() empties the list and applied again after the
    // refill, because progress changes lead here while the user may be reading further down.
    const int scrolled = jobs_->verticalScrollBar() ? jobs_->verticalScrollBar()->value() : 0;
    jobs_->clear();
    for (const auto& recording : model_.jobs()) {
        auto* item = new QListWidgetItem(jobs_);
        item->setData(Qt::UserRole, static_cast<qlonglong>(recording.id));
        auto* row = makeRow(recording);
        // A list item does not take its height from the widget set on it, so the row's size hint
        // is passed on. The hint needs the finished row, which is why makeRow() comes first.
        item->setSizeHint(row->sizeHint());
        jobs_->setItemWidget(item, row);
    }
    if (jobs_->verticalScrollBar())
        jobs_->verticalScrollBar()->setValue(scrolled);
    emptyList_->setVisible(model_.jobs().empty());
    // The refill may show or hide the scroll bar and so change the viewport's size; the empty-list
    // label is fitted to it again.
    placeOverlays();
}

// Lays out name and facts on the left and the status on the right. The left column has the
// stretch, so a long name is shortened instead of pushing the status out.
QWidget* ImportView::makeRow(const Recording& recording) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(6, 2, 6, 2);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ElidedLabel(qs(recording.originalName)));
    auto* facts = new QHBoxLayout;
    facts->setSpacing(8);
    facts->addWidget(
        secondaryLabel(qs(Formatters::dateTime(recording.startedAt)), TextStyle::caption));
    facts->addWidget(
        secondaryLabel(qs(Formatters::duration(recording.duration)), TextStyle::caption));
    facts->addWidget(secondaryLabel(qs(recording.source), TextStyle::caption));
    facts->addStretch(1);
    texts->addLayout(facts);
    if (recording.error) {
        auto* error = plainLabel(qs(*recording.error), TextStyle::caption);
        setTextColor(*error, Qt::red);
        error->setWordWrap(true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Room for three lines and 2 pixels to spare: with a line spacing of 14 the limit is 44
        // pixels. A longer message is cut off, which keeps one failure from filling the list.
        const int lineHeight = error->fontMetrics().lineSpacing();
        error->setMaximumHeight(lineHeight * 3 + 2);
        texts->addWidget(error);
    }
    line->addLayout(texts, 1);
    line->addWidget(makeStatus(recording), 0, Qt::AlignTop);
    return row;
}

// Returns a new widget without a parent; the row's layout takes it over.
QWidget* ImportView::makeStatus(const Recording& recording) {
    const auto status = ImportStatus::of(recording, model_.progress());
    switch (status.kind) {
    case ImportStatus::Kind::retry: {
        auto* button = new QPushButton(qs(status.text));
        // The recording is captured by value, because the reference belongs to the model's job
        // list, which may have changed by the time of the click.
        connect(button, &QAbstractButton::clicked, this,
                [this, recording] { model_.retry(recording); });
        return button;
    }
    case ImportStatus::Kind::running: {
        auto* box = new QWidget;
        auto* stack = new QVBoxLayout(box);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(2);
        auto* text = plainLabel(qs(status.text), TextStyle::caption);
        stack->addWidget(text, 0, Qt::AlignRight);
        auto* bar = new QProgressBar;
        bar->setTextVisible(false);
        if (status.fraction) {
            // The bar counts in thousandths, since QProgressBar holds whole numbers: 0.4567
            // becomes 456. Clamping keeps a fraction such as 1.02 at 1000, because a value outside
            // the range would be ignored by the bar.
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(std::clamp(*status.fraction, 0.0, 1.0) * 1000));
            bar->setFixedWidth(120);
        } else {
            // Without a fraction, equal limits of 0 make the bar show a busy animation in place of
            // a share done.
            bar->setRange(0, 0);  // indeterminate
            bar->setFixedWidth(48);
        }
        bar->setFixedHeight(8);
        stack->addWidget(bar, 0, Qt::AlignRight);
        return box;
    }
    case ImportStatus::Kind::waiting:
        return secondaryLabel(qs(status.text), TextStyle::caption);
    case ImportStatus::Kind::done:
        break;
    }
    // Reached only for the done state, as the other cases have returned by now.
    auto* done = new QWidget;
    auto* line = new QHBoxLayout(done);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(3);
    line->addWidget(symbolLabel(checkSymbol, 12, doneGreen));
    auto* text = plainLabel(qs(status.text), TextStyle::caption);
    setTextColor(*text, doneGreen);
    line->addWidget(text);
    return done;
}

// The base class handles the event first, then the label that no layout manages is fitted to the
// list.
void ImportView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

// The viewport's own rectangle is used because the label is its child, so the coordinates start at
// 0, 0 and the list's frame and scroll bars are left out.
void ImportView::placeOverlays() { emptyList_->setGeometry(jobs_->viewport()->rect()); }

}  // namespace quillmere
