/*
 * Hands audio files to the recorder model and shows what became of them. Dropped and chosen files
 * end in the same model call, while a watched folder and a device name are only stored through the
 * model. The widgets are built once in the constructor; after that, three update methods refill
 * them from the model, each tied to the signals of the fields it reads. While the page is visible,
 * a loop also asks the model to refresh at a fixed interval, and a number raised at every show and
 * hide retires the loops of earlier visits.
 */
#include "QuillmereRecorder/Pages/SendFilesView.hpp"

#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

constexpr const char* dropFooter =
    "Quillmere で文字にします（このコンピュータでは文字にしません）。"
    "録音の日時はファイル名か作成日時から取ります。送り先の Quillmere "
    "が許可するまでは、このコンピュータに貯めておきます。元のファイルは消しません";

// The ten seconds are plain text here: if the watching interval changes, this sentence has to be
// changed with it.
constexpr const char* watchFooter =
    "このフォルダ（中のフォルダも）に入った音声ファイルを、書き終わったところで自動で送ります"
    "（10秒おきに見ます）。今あるファイルも送ります。送ったファイルは覚えておき、2回は送りませ"
    "ん。元のファイルは消しません。Plaud "
    "などの書き出し先や、ボイスレコーダーを挿したときのコピー先に";

constexpr const char* deviceFooter =
    "受け取った Quillmere で、この名前が「録音元」になります（Plaud など）";

QLabel* redCaption(const QString& text) {
    QLabel* label = plainLabel(text, TextStyle::caption);
    label->setWordWrap(true);
    setTextColor(*label, QColor(Qt::red));
    return label;
}

/// The files a drag carries; other addresses are no files to send.
std::vector<fs::path> filesOf(const QMimeData* data) {
    std::vector<fs::path> files;
    if (!data || !data->hasUrls())
        return files;
    // Only the address kind is tested, not the file itself, so folders pass as well and a dragged
    // web link is left out. An empty result is how the drop zone knows that a drag is not for it.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            files.emplace_back(url.toLocalFile().toStdString());
    return files;
}

/// One row of the sent files: the name shortened in the middle, then the job's state.
QWidget* jobRow(const RecorderModel::FileJob& job) {
    auto* row = new QWidget;
    row->setObjectName("fileJob");
    // Two jobs may carry the same file name, so the row is marked with the job's id.
    row->setProperty("jobID", QString::fromStdString(job.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* name = new ElidedLabel(QString::fromStdString(job.name));
    name->setObjectName("jobName");
    line->addWidget(name, 1, Qt::AlignVCenter);
    switch (job.state) {
    case RecorderModel::FileJob::Kind::preparing: {
        QWidget* spinner = smallSpinner();
        line->addWidget(spinner, 0, Qt::AlignVCenter);
        break;
    }
    case RecorderModel::FileJob::Kind::queued: {
        auto* queued = new QWidget;
        queued->setObjectName("jobQueued");
        auto* parts = new QHBoxLayout(queued);
        parts->setContentsMargins(0, 0, 0, 0);
        parts->setSpacing(4);
        auto* mark = new QLabel;
        mark->setObjectName("symbol");
        mark->setProperty("symbol", QStringLiteral("checkmark.circle"));
        mark->setPixmap(settingsIcon("checkmark.circle", secondaryColor()).pixmap(12, 12));
        parts->addWidget(mark);
        parts->addWidget(secondaryLabel("送り待ちに入れました", TextStyle::caption));
        line->addWidget(queued, 0, Qt::AlignVCenter);
        break;
    }
    case RecorderModel::FileJob::Kind::failed: {
        QLabel* error = redCaption(QString::fromStdString(job.error));
        error->setObjectName("jobError");
        error->setToolTip(plainToolTip(QString::fromStdString(job.error)));
        error->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // At most two lines; the tooltip holds the whole text.
        error->setMaximumHeight(error->fontMetrics().lineSpacing() * 2 + 2);
        // Name and error have the same stretch and share the row; the cap keeps a long error from
        // widening further, and what it leaves goes to the name.
        error->setMaximumWidth(320);
        line->addWidget(error, 1, Qt::AlignVCenter);
        break;
    }
    }
    return row;
}

}  // namespace

FileDropZone::FileDropZone(std::function<void(std::vector<fs::path>)> onDrop, QWidget* parent)
    : QWidget(parent), onDrop_(std::move(onDrop)) {
    setObjectName("dropZone");
    // The labels inside do not accept drops themselves, so Qt delivers a drag over them to this
    // widget and the whole area works as one target.
    setAcceptDrops(true);
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(4);
    // This stretch and its twin at the end share the spare height, which keeps the three labels in
    // the middle of the fixed height.
    column->addStretch(1);
    auto* icon = new QLabel;
    icon->setObjectName("symbol");
    icon->setProperty("symbol", QStringLiteral("square.and.arrow.up"));
    // The icon's side follows the height of the title font, so it grows and shrinks with the text.
    const int side = QFontMetrics(fontFor(TextStyle::title2)).height();
    icon->setPixmap(settingsIcon("square.and.arrow.up", secondaryColor()).pixmap(side, side));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    QLabel* hint = plainLabel("音声ファイルやフォルダをここにドロップ");
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint);
    QLabel* kinds =
        secondaryLabel("M4A・MP3・WAV・FLAC・Ogg など（1ファイル＝1会話）", TextStyle::caption);
    kinds->setAlignment(Qt::AlignCenter);
    column->addWidget(kinds);
    column->addStretch(1);
}

void FileDropZone::setTargeted(bool on) {
    // Repaints only when the highlight really changes.
    if (targeted_ == on)
        return;
    targeted_ = on;
    update();
}

void FileDropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The width of 2 is tied to two numbers below: the dash pattern is counted in pen widths, and
    // the inset of 1 is half the pen. In a zone 100 wide the line runs from 1 to 99 and its stroke
    // fills 0 to 100; a wider pen with the same inset would be cut off at the edge.
    QPen pen(targeted_ ? accentColor() : secondaryColor(), 2);
    // Dashes and gaps of 6 points: Qt counts them in pen widths.
    pen.setDashPattern({3, 3});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The border lies inside the outline.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

// A drag without local files is left unaccepted, so the zone is not highlighted and Qt offers it
// no drop.
void FileDropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (filesOf(event->mimeData()).empty())
        return;
    setTargeted(true);
    event->acceptProposedAction();
}

void FileDropZone::dragMoveEvent(QDragMoveEvent* event) {
    if (!filesOf(event->mimeData()).empty())
        event->acceptProposedAction();
}

void FileDropZone::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void FileDropZone::dropEvent(QDropEvent* event) {
    // Qt sends a drop in place of a leave event, so the highlight has to be taken back here too.
    setTargeted(false);
    // Every drop counts as taken: which items are audio is the model's rule.
    event->acceptProposedAction();
    // The paths are copied out of the event's data, which lasts only as long as the event. The
    // callback is never handed an empty list.
    auto files = filesOf(event->mimeData());
    if (!files.empty() && onDrop_)
        onDrop_(std::move(files));
}

SendFilesView::SendFilesView(RecorderContext& context, QWidget* parent, FileChooser chooser,
                             Scheduler scheduler)
    : QWidget(parent), context_(context), chooser_(std::move(chooser)),
      scheduler_(std::move(scheduler)) {
    // The two halves of the chooser are filled in separately: a caller may replace just the file
    // dialog and still get Qt's folder dialog.
    if (!chooser_.files || !chooser_.folder) {
        // Any file may be chosen: the model keeps the audio among them.
        const FileChooser qt = FileChooser::qt();
        if (!chooser_.files)
            chooser_.files = qt.files;
        if (!chooser_.folder)
            chooser_.folder = qt.folder;
    }
    if (!scheduler_)
        scheduler_ = [this](double seconds, std::function<void()> work) {
            // Whole milliseconds by rounding: 0.5 seconds become 500. With `this` as the context,
            // Qt drops the waiting work when the page is destroyed. A scheduler passed in must see
            // to that itself, because the work points back to the page.
            QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), this,
                               std::move(work));
        };
    // Must come before the connections and the first updates, since the update methods use the
    // widgets made here without testing them.
    build();
    RecorderModel& model = context_.model;
    auto watch = [this] { updateWatchFolder(); };
    connect(&model, &RecorderModel::watchFolderChanged, this, watch);
    connect(&model, &RecorderModel::watchSentCountChanged, this, watch);
    connect(&model, &RecorderModel::watchLastSentChanged, this, watch);
    connect(&model, &RecorderModel::watchErrorChanged, this, watch);
    // The job list also depends on the status, which brings the waiting count and the files the
    // library did not take.
    auto jobs = [this] { updateJobs(); };
    connect(&model, &RecorderModel::fileJobsChanged, this, jobs);
    connect(&model, &RecorderModel::statusChanged, this, jobs);
    // The notice is filtered against the files listed from the status, so a new status can change
    // what remains of it even when the notice itself stayed the same.
    connect(&model, &RecorderModel::statusChanged, this, [this] { updateNotice(); });
    connect(&model, &RecorderModel::noticeChanged, this, [this] { updateNotice(); });
    // The first fill, from what the model already holds; no signal will come for that.
    updateWatchFolder();
    updateJobs();
    updateNotice();
}

// The count goes in as given: 3 reads "見張って送った: 3件（最後 …）" with the short time in place of the
// dots. `now` is passed in, so the result depends on the arguments alone.
QString SendFilesView::watchSentText(std::int64_t count, const std::optional<Date>& last,
                                     Date now) {
    QString text =
        QStringLiteral("見張って送った: ") + QString::number(count) + QStringLiteral("件（最後 ");
    if (last)
        text += QString::fromStdString(shortLabel(*last, now));
    return text + QStringLiteral("）");
}

// An empty text means that the row is to be hidden: no status yet, or no file waiting. Two files
// waiting for a library in any state but approved give "送り待ちのファイル 2件（Quillmere の許可を待っています）".
QString SendFilesView::pendingText(const std::optional<Sender::Status>& status) {
    if (!status || status->pendingFiles < 1)
        return {};
    QString text = QStringLiteral("送り待ちのファイル ") + QString::number(status->pendingFiles) +
                   QStringLiteral("件");
    if (status->libraryStatus != Box::PairingStatus::approved)
        text += QStringLiteral("（Quillmere の許可を待っています）");
    return text;
}

// Turns the status's list into lines in the same order. The wording comes from the model's own
// function, and `noticeBeside` relies on that: it finds repeated lines by comparing whole texts.
std::vector<SendFilesView::NotTakenLine>
SendFilesView::notTakenLines(const std::optional<Sender::Status>& status) {
    std::vector<NotTakenLine> lines;
    if (!status)
        return lines;
    // Of equal texts the first in the list stays, and its outcome alone decides whether the line
    // is shown as a refusal.
    for (const auto& file : status->notTaken) {
        // The same file sent twice is the same word twice: it is said once, as its newest.
        const QString text = QString::fromStdString(RecorderModel::notTakenText(file));
        if (std::none_of(lines.begin(), lines.end(),
                         [&](const NotTakenLine& line) { return line.text == text; }))
            lines.push_back({text, file.outcome == BoxHTTP::NotTaken::Outcome::refused});
    }
    return lines;
}

// Drops each line of the notice that the list already shows and keeps the others in order: with
// "A" listed, "A\nB" becomes "B". Only an exact match is dropped. If nothing is left the text is
// empty, and the caller hides the label.
QString SendFilesView::noticeBeside(const QString& notice, const std::vector<NotTakenLine>& lines) {
    QStringList kept;
    for (const QString& line : notice.split(QLatin1Char('\n')))
        if (std::none_of(lines.begin(), lines.end(),
                         [&](const NotTakenLine& listed) { return listed.text == line; }))
            kept.push_back(line);
    return kept.join(QLatin1Char('\n'));
}

QString SendFilesView::homeAbbreviated(const QString& path) {
    const QString home = QDir::homePath();
    // Without this test an empty home would match every absolute path and turn "/a" into "~/a";
    // with "/" as home, the root itself would read "~".
    if (home.isEmpty() || home == QStringLiteral("/"))
        return path;
    if (path == home)
        return QStringLiteral("~");
    // The slash is part of the comparison so that only whole folder names match: with home
    // "/home/u", "/home/u/Voice" becomes "~/Voice", while "/home/u2" stays as it is.
    if (path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

bool SendFilesView::targeted() const { return dropZone_->targeted(); }

// Creates the widgets and wires their actions, without values from the model; those arrive through
// the update methods and, for the device field, at each show.
void SendFilesView::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm;
    outer->addWidget(form);

    FormSection* drop = form->addSection();
    dropZone_ =
        new FileDropZone([this](std::vector<fs::path> files) { context_.model.sendFiles(files); });
    drop->addWidget(dropZone_);
    auto* choose = new QPushButton("ファイルを選ぶ…");
    choose->setObjectName("chooseFiles");
    connect(choose, &QPushButton::clicked, this, [this] { this->choose(); });
    drop->addWidget(hRow({choose, nullptr}));
    drop->setFooter(dropFooter);

    FormSection* watch = form->addSection("フォルダを見張って自動で送る");
    // Path and "なし" share one row, and `updateWatchFolder` shows exactly one of them.
    folderPath_ = new ElidedLabel;
    folderPath_->setObjectName("watchFolderPath");
    noFolder_ = secondaryLabel("なし");
    noFolder_->setObjectName("watchFolderNone");
    auto* pick = new QPushButton("選ぶ…");
    pick->setObjectName("chooseWatchFolder");
    connect(pick, &QPushButton::clicked, this, [this] { chooseWatchFolder(); });
    stopWatching_ = new QPushButton("やめる");
    stopWatching_->setObjectName("stopWatching");
    // An empty path is the model's word for no folder; `updateWatchFolder` reads it back the same
    // way.
    connect(stopWatching_, &QPushButton::clicked, this,
            [this] { context_.model.setWatchFolder(""); });
    // The buttons keep their own width; the path takes what is left.
    pick->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    stopWatching_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* value = new QWidget;
    auto* parts = new QHBoxLayout(value);
    parts->setContentsMargins(0, 0, 0, 0);
    parts->setSpacing(8);
    parts->addWidget(folderPath_, 1, Qt::AlignVCenter);
    parts->addWidget(noFolder_, 0, Qt::AlignVCenter);
    parts->addWidget(pick, 0, Qt::AlignVCenter);
    parts->addWidget(stopWatching_, 0, Qt::AlignVCenter);
    // The path takes the room the label leaves.
    QWidget* row = watch->addRow("見張るフォルダ", value);
    // The cast holds only as long as `addRow` lays its row out with a QHBoxLayout; if that
    // changes, this line has to change too.
    static_cast<QHBoxLayout*>(row->layout())->setStretchFactor(value, 10);
    watchSent_ = secondaryLabel({}, TextStyle::caption);
    watchSent_->setObjectName("watchSent");
    watch->addWidget(watchSent_);
    watchError_ = redCaption({});
    watchError_->setObjectName("watchError");
    watch->addWidget(watchError_);
    watch->setFooter(watchFooter);

    FormSection* device = form->addSection();
    deviceField_ = new QLineEdit;
    deviceField_->setObjectName("deviceField");
    deviceField_->setAccessibleName("録音した機器");
    deviceField_->setPlaceholderText("空ならこのコンピュータの名前");
    deviceField_->setMinimumWidth(260);
    InputFieldStyle::apply(*deviceField_);
    // Every change is stored as typed; the model trims the name when it sends.
    connect(deviceField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        device_ = text;
        context_.model.setFileDevice(text.toStdString());
    });
    device->addRow("録音した機器", deviceField_);
    device->setFooter(deviceFooter);

    FormSection* sent = form->addSection("送ったファイル");
    pending_ = plainLabel({});
    pending_->setObjectName("pendingFiles");
    pending_->setWordWrap(true);
    sent->addWidget(pending_);
    // The rows get a widget of their own so that `updateJobs` can hide the whole block through the
    // layout's parent. The job rows below are held the same way.
    auto* notTaken = new QWidget;
    notTakenRows_ = new QVBoxLayout(notTaken);
    notTakenRows_->setContentsMargins(0, 0, 0, 0);
    notTakenRows_->setSpacing(4);
    sent->addWidget(notTaken);
    noJobs_ = secondaryLabel("まだ送っていません");
    noJobs_->setObjectName("noJobs");
    sent->addWidget(noJobs_);
    auto* jobs = new QWidget;
    jobRows_ = new QVBoxLayout(jobs);
    jobRows_->setContentsMargins(0, 0, 0, 0);
    jobRows_->setSpacing(8);
    sent->addWidget(jobs);

    notice_ = secondaryLabel({});
    notice_->setObjectName("notice");
    notice_->setWordWrap(true);
    notice_->setContentsMargins(4, 0, 4, 0);
    form->addWidget(notice_);
}

// No value from the chooser means that nothing was chosen, and the model is not called.
void SendFilesView::choose() {
    if (auto chosen = chooser_.files(chooseMessage))
        context_.model.sendFiles(*chosen);
}

void SendFilesView::chooseWatchFolder() {
    const auto folder = chooser_.folder(watchFolderMessage);
    // An empty path must not get through: passed on, it would be the same call as "やめる" and would
    // end the watching.
    if (folder && !folder->empty())
        context_.model.setWatchFolder(folder->string());
}

void SendFilesView::updateWatchFolder() {
    const RecorderModel& model = context_.model;
    const QString folder = QString::fromStdString(model.watchFolder());
    const bool watching = !folder.isEmpty();
    folderPath_->setFullText(watching ? homeAbbreviated(folder) : QString());
    folderPath_->setVisible(watching);
    noFolder_->setVisible(!watching);
    stopWatching_->setVisible(watching);

    // With nothing sent yet the line is emptied and hidden, so a count is only ever worded from 1
    // upwards.
    const std::int64_t count = model.watchSentCount();
    watchSent_->setText(
        count >= 1 ? watchSentText(count, model.watchLastSent(), model.environment().clock())
                   : QString());
    watchSent_->setVisible(count >= 1);
    const auto& error = model.watchError();
    watchError_->setText(error ? QString::fromStdString(*error) : QString());
    watchError_->setVisible(error.has_value());
}

void SendFilesView::updateJobs() {
    const RecorderModel& model = context_.model;
    const QString pending = pendingText(model.status());
    pending_->setText(pending);
    pending_->setVisible(!pending.isEmpty());
    // The library's word comes as plain text: the names are the files' own.
    const auto notTaken = notTakenLines(model.status());
    // The rows are made anew on each call; no pointer to one of them may be kept across updates.
    clearLayout(notTakenRows_);
    for (const NotTakenLine& line : notTaken) {
        // A refusal lost the file for the library; a duplicate lost nothing, and is said plainly.
        QLabel* label = line.refused ? redCaption(line.text)
                                     : secondaryLabel(line.text, TextStyle::caption);
        label->setWordWrap(true);
        label->setObjectName("notTaken");
        notTakenRows_->addWidget(label);
    }
    notTakenRows_->parentWidget()->setVisible(!notTaken.empty());
    const auto& jobs = model.fileJobs();
    // "まだ送っていません" would be untrue beside a file the library has answered for, so both lists have
    // to be empty.
    noJobs_->setVisible(jobs.empty() && notTaken.empty());
    clearLayout(jobRows_);
    for (const auto& job : jobs)
        jobRows_->addWidget(jobRow(job));
    jobRows_->parentWidget()->setVisible(!jobs.empty());
}

void SendFilesView::updateNotice() {
    // The model tells of files the library did not take in its notice, for every page; here
    // the list above already says so, and says it once.
    const auto& notice = context_.model.notice();
    const QString text = notice ? noticeBeside(QString::fromStdString(*notice),
                                               notTakenLines(context_.model.status()))
                                : QString();
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
}

void SendFilesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The field starts from the stored name; a name that is there is stored once more.
    deviceField_->setText(QString::fromStdString(context_.model.fileDevice()));
    // The number is raised first and then handed on, so this loop carries the current one and a
    // loop left from an earlier show no longer matches. The first refresh runs at once, not after
    // an interval.
    refreshLoop(++shown_);
}

void SendFilesView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Nothing is cancelled; the waiting call finds a newer number and ends. If a show made it 1,
    // hiding makes it 2, and the call planned with 1 returns without refreshing; the next show
    // starts a loop with 3.
    ++shown_;
}

// One turn of the polling: refresh, then plan the next turn under the same number. The wait starts
// only after `refresh` has returned, so a slow call delays the next one instead of piling up. If
// the page is hidden in the meantime, the turn already planned ends at the test below.
void SendFilesView::refreshLoop(std::uint64_t generation) {
    if (generation != shown_)
        return;  // left since, or shown again with a loop of its own
    context_.model.refresh();
    scheduler_(refreshInterval, [this, generation] { refreshLoop(generation); });
}

}  // namespace quillmere
