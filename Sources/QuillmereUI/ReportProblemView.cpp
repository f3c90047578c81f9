/*
 * Builds the report form and keeps it in step with what the user enters and with the reporter's
 * pending records. Edits, toggles and changes of the pending list all lead to refresh(), which
 * recomputes the texts, the visibility and the send button from the current state. The preview and
 * the request body both come from report(), so they are put together by the same rules. send()
 * takes its snapshot on the main thread, lets a pool thread do the request and queues the outcome
 * back, where finishSend() stores it and refreshes once more.
 */
#include "QuillmereUI/ReportProblemView.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QThreadPool>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include "QuillmereSupport/ReportAddress.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The wording that depends on the mode. header titles the writing section and footer is the hint
// below it, while purpose is a sentence fragment: refreshPreview() puts "だけに使い" right after it, so
// it has to read on into that.
struct ModeTexts {
    const char* header;
    const char* footer;
    const char* purpose;
};

ModeTexts textsOf(ReportProblemView::Mode mode) {
    if (mode == ReportProblemView::Mode::problem)
        return {"何が起きましたか",
                "何をしていたときに、何が起きたか（期待したことと違ったこと）を書いてください。"
                "会話の内容は書かなくて大丈夫です",
                "不具合を直すため"};
    return {"どんな機能がほしいですか",
            "どんな場面で、何ができるとうれしいかを書いてください"
            "（今はこうしている、のような回り道も助かります）",
            "これからの機能を決めるため"};
}

// Makes a small, dim, wrapping label: a 10 point font becomes 8.5 point, and the text takes the
// palette's placeholder colour so that it follows the theme. Plain text format keeps any markup in
// the text from being interpreted.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    auto palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

/// Blank for the send button: nothing left after white space and line breaks at both ends.
bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

}  // namespace

// Creates the widgets first, then connects them, and calls refresh() last, because refresh()
// touches widgets from every section and fills in the texts left empty here.
ReportProblemView::ReportProblemView(ProblemReporter& reporter, Mode mode, StateFunction state,
                                     QWidget* parent)
    : QWidget(parent), reporter_(reporter), mode_(mode), state_(std::move(state)) {
    setMinimumSize(520, 480);
    auto* layout = new QVBoxLayout(this);
    const auto texts = textsOf(mode_);

    // 1. The newest crash or hang record (mode problem only).
    recordSection_ = new QGroupBox("前回の記録", this);
    recordSection_->setObjectName("recordSection");
    auto* recordLayout = new QVBoxLayout(recordSection_);
    includeDiagnostics_ = new QCheckBox(recordSection_);
    includeDiagnostics_->setObjectName("includeDiagnostics");
    // Including the record is the default; the user has to untick it to leave it out.
    includeDiagnostics_->setChecked(true);
    recordLayout->addWidget(includeDiagnostics_);
    recordLayout->addWidget(
        caption("このアプリが残した、そのときのプログラムの動き（呼び出しの並び）"
                "です。会話の音声や文字は入っていません",
                recordSection_));
    discardRecord_ = new QPushButton("この記録は送らずに消す", recordSection_);
    discardRecord_->setObjectName("discardRecord");
    recordLayout->addWidget(discardRecord_, 0, Qt::AlignLeft);
    layout->addWidget(recordSection_);

    // 2. What the user writes.
    auto* writeSection = new QGroupBox(texts.header, this);
    writeSection->setObjectName("writeSection");
    auto* writeLayout = new QVBoxLayout(writeSection);
    comment_ = new QPlainTextEdit(writeSection);
    comment_->setObjectName("comment");
    comment_->setMinimumHeight(110);
    comment_->setStyleSheet("QPlainTextEdit { border: 1px solid rgba(0, 0, 0, 71); "
                            "border-radius: 6px; }");
    writeLayout->addWidget(comment_);
    contact_ = new QLineEdit(writeSection);
    contact_->setObjectName("contact");
    contact_->setAccessibleName("連絡先（任意）");
    contact_->setPlaceholderText("連絡先（任意・返事がほしいとき。メールなど）");
    writeLayout->addWidget(contact_);
    writeLayout->addWidget(caption(texts.footer, writeSection));
    layout->addWidget(writeSection);

    // 3. What will be sent, and where.
    auto* contentSection = new QGroupBox(this);
    auto* contentLayout = new QVBoxLayout(contentSection);
    showContent_ = new QToolButton(contentSection);
    showContent_->setObjectName("showContent");
    showContent_->setText("送る中身を見る");
    showContent_->setCheckable(true);
    showContent_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    showContent_->setArrowType(Qt::RightArrow);
    showContent_->setAutoRaise(true);
    contentLayout->addWidget(showContent_, 0, Qt::AlignLeft);
    content_ = new QPlainTextEdit(contentSection);
    content_->setObjectName("content");
    content_->setReadOnly(true);
    content_->setMaximumHeight(240);
    content_->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    content_->setFont(mono);
    // Hidden to match the unchecked toggle above; from here on only the toggle's handler changes
    // it.
    content_->setVisible(false);
    contentLayout->addWidget(content_);
    destination_ = caption({}, contentSection);
    destination_->setObjectName("destination");
    contentLayout->addWidget(destination_);
    layout->addWidget(contentSection);

    // 4 and 5. The outcome of sending.
    sent_ = new QLabel(this);
    sent_->setTextFormat(Qt::PlainText);
    sent_->setObjectName("sent");
    sent_->setStyleSheet("color: #1a8f3a;");
    sent_->setVisible(false);
    layout->addWidget(sent_);
    errorLabel_ = new QLabel(this);
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setObjectName("error");
    errorLabel_->setWordWrap(true);
    errorLabel_->setStyleSheet("color: #d0302b;");
    errorLabel_->setVisible(false);
    layout->addWidget(errorLabel_);

    // 6. The buttons.
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton("やめる", this);
    cancel_->setObjectName("cancel");
    sendButton_ = new QPushButton("送る", this);
    sendButton_->setObjectName("send");
    sendButton_->setDefault(true);
    sendButton_->setAutoDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(sendButton_);
    layout->addLayout(buttons);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut clicks the button, so Escape takes the same path as the mouse.
    connect(escape, &QShortcut::activated, cancel_, &QPushButton::click);
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(enter, &QShortcut::activated, sendButton_, [this] {
        if (sendButton_->isEnabled())
            sendButton_->click();
    });

    // Closes the top-level window that holds this view, not just the view.
    connect(cancel_, &QPushButton::clicked, this, [this] { window()->close(); });
    connect(sendButton_, &QPushButton::clicked, this, &ReportProblemView::send);
    connect(includeDiagnostics_, &QCheckBox::toggled, this, &ReportProblemView::refresh);
    connect(comment_, &QPlainTextEdit::textChanged, this, &ReportProblemView::refresh);
    connect(contact_, &QLineEdit::textChanged, this, &ReportProblemView::refresh);
    connect(showContent_, &QToolButton::toggled, this, [this](bool on) {
        showContent_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        content_->setVisible(on);
        // The report is not built while the preview is closed, so opening it has to fill in the
        // current text.
        refresh();
    });
    connect(discardRecord_, &QPushButton::clicked, this, [this] {
        // crash() answers a copy, so the record stays valid even while the reporter changes its
        // pending list.
        if (const auto record = crash())
            reporter_.discard(*record);
        refresh();
    });

    // The observer holds only a weak reference. Once the view's members are gone the lock fails,
    // and a late notification does not touch the dead form.
    std::weak_ptr<bool> alive = alive_;
    const int token = reporter_.addPendingObserver([this, alive] {
        if (alive.lock())
            refresh();
    });
    // destroyed is emitted after this class's own members are gone, so the handler captures the
    // reporter and the token and does not use the view.
    connect(this, &QObject::destroyed,
            [&reporter = reporter_, token] { reporter.removePendingObserver(token); });
    refresh();
}

ReportProblemView::~ReportProblemView() = default;

// Feature mode answers none even when records are pending, which keeps crash data out of feature
// requests: the record section, report() and send() all ask here.
std::optional<ProblemReporter::Pending> ReportProblemView::crash() const {
    if (mode_ == Mode::feature || reporter_.pending().empty())
        return std::nullopt;
    return reporter_.pending().front();
}

// In problem mode an included record gives the report its kind and diagnostics; with no record, or
// with the box unticked, the kind is "manual" and there are no diagnostics. The state function is
// called on every problem report built, so with the preview open it runs again at each keystroke
// and should be quick.
Json ReportProblemView::report() const {
    const auto comment = comment_->toPlainText().toStdString();
    const auto contact = contact_->text().toStdString();
    if (mode_ == Mode::feature)
        return reporter_.makeReport("feature", comment, contact, std::nullopt, {});
    const auto record = includeDiagnostics_->isChecked() ? crash() : std::nullopt;
    const auto kind = record ? record->kind : std::string("manual");
    const auto diagnostics = record ? reporter_.diagnostics(*record) : std::nullopt;
    return reporter_.makeReport(kind, comment, contact, diagnostics,
                                state_ ? state_() : std::map<std::string, std::string>());
}

// Blocks a second send while one runs, and any further send once one was accepted; a failed send
// can be tried again. An included record is enough without a comment, but a contact alone is not:
// with no record and only spaces in the comment, the button stays off.
bool ReportProblemView::canSend() const {
    if (sending_ || sentID_ || !reporter_.endpoint())
        return false;
    const bool recordGoes = crash().has_value() && includeDiagnostics_->isChecked();
    return recordGoes || !isBlank(comment_->toPlainText());
}

// The language is fixed to Japanese whatever the system's locale, while the time zone is the
// system's. In Tokyo, 0 seconds since 1970 gives "1月1日 9:00": the hour has no leading zero.
QString ReportProblemView::when(Date at) {
    const auto time = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(at.secondsSince1970 * 1000.0), QTimeZone::systemTimeZone());
    return QLocale(QLocale::Japanese, QLocale::Japan).toString(time, "M月d日 H:mm");
}

void ReportProblemView::refreshRecord() {
    const auto record = crash();
    recordSection_->setVisible(record.has_value());
    if (!record)
        return;
    // Any kind other than "hang" is worded as an unexpected exit.
    const char* what = record->kind == "hang" ? "固まった" : "予期せず終了した";
    includeDiagnostics_->setText(when(record->at) + " に " + q(reporter_.appName()) + " が" + what +
                                 "ときの記録も送る");
}

void ReportProblemView::refreshPreview() {
    if (showContent_->isChecked()) {
        const auto text = q(ProblemReporter::pretty(report()));
        // Setting the text again would throw away the reader's scroll position and selection, so
        // an unchanged report is left alone.
        if (content_->toPlainText() != text)
            content_->setPlainText(text);
    }
    const auto endpoint = reporter_.endpoint();
    // Without an endpoint the host reads "なし", and canSend() keeps the button off for the same
    // reason.
    const auto host = endpoint ? ReportAddress::host(*endpoint) : std::nullopt;
    destination_->setText("送り先は作者のサーバー（" + (host ? q(*host) : QString("なし")) +
                          "）です。" + textsOf(mode_).purpose + "だけに使い、作者だけが読みます");
}

// Safe to call at any time on the main thread and from the text fields' own signals: it does not
// write to the comment or contact field, so it does not trigger itself.
void ReportProblemView::refresh() {
    refreshRecord();
    refreshPreview();
    sent_->setVisible(sentID_.has_value());
    if (sentID_) {
        sent_->setText("✓ 受け付けました（" + q(*sentID_) + "）。ありがとうございます");
    }
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_ ? q(*error_) : QString());
    cancel_->setText(sentID_ ? "閉じる" : "やめる");
    sendButton_->setText(sending_ ? "送っています…" : "送る");
    sendButton_->setEnabled(canSend());
}

void ReportProblemView::send() {
    if (!canSend())
        return;
    // Set before the refresh below, which then turns the button off and shows that sending is
    // under way. The earlier error is dropped too, so a retry starts with an empty error line.
    sending_ = true;
    error_.reset();
    // The body and the record it includes are both taken now, on the main thread, because the
    // worker must not read widgets. Edits made while the request runs do not change what is sent,
    // and the record discarded later is the one chosen here.
    const auto body = report();
    const auto included =
        includeDiagnostics_->isChecked() ? crash() : std::optional<ProblemReporter::Pending>();
    refresh();

    // The request runs on a worker thread; its outcome comes back to the main thread. The reporter
    // outlives the window, so a send that finishes after the window closed still discards the
    // record it included.
    QPointer<ReportProblemView> self(this);
    ProblemReporter* reporter = &reporter_;
    QThreadPool::globalInstance()->start([self, reporter, body, included] {
        // Just one of the two gets a value: the id when the request went through, or the failure
        // text when one of the exceptions below was caught.
        std::optional<std::string> id, failure;
        try {
            id = reporter->send(body);
        } catch (const ReportError& e) {
            failure = e.description();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Queued on the application object rather than on the view, so the call still arrives when
        // the view is gone. The QPointer is checked on the main thread, where widgets are deleted,
        // so the view cannot vanish between the check and finishSend().
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, reporter, id, failure, included] {
                // A failed send keeps its record, so it can be offered again. Discarding comes
                // before finishSend(), whose refresh then sees the list as it stands afterwards.
                if (id && included)
                    reporter->discard(*included);
                if (self)
                    self->finishSend(id, failure, included);
            },
            Qt::QueuedConnection);
    });
}

// The included record is left unnamed because the queued call has already dealt with it. The
// signal comes after the refresh, so a listener finds the outcome already on the form.
void ReportProblemView::finishSend(std::optional<std::string> id,
                                   std::optional<std::string> failure,
                                   std::optional<ProblemReporter::Pending>) {
    sending_ = false;
    if (id)
        sentID_ = id;
    else
        error_ = "送れませんでした: " + failure.value_or("");
    refresh();
    emit sendFinished();
}

}  // namespace quillmere
