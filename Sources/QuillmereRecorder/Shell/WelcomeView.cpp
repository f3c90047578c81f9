/*
 * Builds the window that asks for consent to recording and carries out the two answers. Postponing
 * only dismisses the window; consenting tells the model first, then dismisses the window and, if
 * the model knows no library yet, goes on to the pairing page. The context's actions may be empty,
 * so they are tested before they are called.
 */
#include "QuillmereRecorder/Shell/WelcomeView.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// Hands the same label back so that calls can be nested; the word wrap set here is also what the
// constructor looks for when it gives labels their width.
QLabel* wrapping(QLabel* label) {
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QWidget* titleRow() {
    const QFont font = fontFor(TextStyle::title2, true);
    QIcon icon = settingsIcon("waveform.circle.fill");
    if (icon.isNull())
        icon = Symbols::icon("waveform");
    auto* symbol = new QLabel;
    // One line of the heading font sets the icon's size, so both stay in step when the font
    // changes.
    const int size = QFontMetrics(font).height();
    symbol->setPixmap(icon.pixmap(size, size));
    auto* text = new QLabel("Quillmere Recorder");
    text->setFont(font);
    return hRow({symbol, text, nullptr}, 6);
}

/// The orange box with the heading and the three duties of the person who records.
QWidget* warningBox() {
    auto* box = new QFrame;
    // The name keeps the style to this box: QLabel is a QFrame too, so a bare `QFrame` selector
    // would also give each line inside a background and round corners.
    box->setObjectName("welcomeWarning");
    QColor fill = warningColor();
    fill.setAlphaF(0.10);
    box->setStyleSheet(QStringLiteral("QFrame#welcomeWarning { background: rgba(%1, %2, %3, %4); "
                                      "border-radius: 8px; }")
                           .arg(fill.red())
                           .arg(fill.green())
                           .arg(fill.blue())
                           .arg(fill.alphaF()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(
        wrapping(plainLabel("ほかの人の声も録音されます", TextStyle::headline, true)));
    for (const char* line : {
             "・録音していることを、周りの人や会議の相手に伝えてください",
             "・必要に応じて、相手の同意を取ってください。会社や学校の決まりも確かめてください",
             "・録音してよいかどうかの決まり（法律）は、国や地域によって違います。お住まいの国の決"
             "まりに従ってください",
         })
        column->addWidget(wrapping(plainLabel(line)));
    return box;
}

}  // namespace

WelcomeView::WelcomeView(RecorderContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    auto* column = new QVBoxLayout(this);
    // These margins are the 48 taken off `fixedWidth` for each wrapping label below, and the
    // warning box's own 12 on either side are the further 24 for labels inside it. Change the
    // numbers together, or the text no longer fits its column.
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    column->addWidget(titleRow());
    column->addWidget(wrapping(plainLabel(
        "このコンピュータのマイクの音を一日中録り、2分ずつ暗号化して、あなたの Quillmere（文字起こ"
        "しをするコンピュータ）に送ります。このコンピュータでは文字にしません。")));
    column->addWidget(warningBox());
    // The tray is asked once, while the window is built, and an empty `hasTray` counts as no tray;
    // the text then names the recording page as the place to pause.
    column->addWidget(wrapping(secondaryLabel(
        context.hasTray && context.hasTray()
            ? "トレイのアイコンから、いつでも一時停止できます。使うマイクと音量は、デスクトップの"
              "サウンドの設定（PulseAudio・PipeWire）で選べます。"
            : "録音のページから、いつでも一時停止できます。使うマイクと音量は、デスクトップの"
              "サウンドの設定（PulseAudio・PipeWire）で選べます。",
        TextStyle::callout)));

    later_ = new QPushButton("あとで");
    later_->setAutoDefault(false);
    consent_ = new QPushButton("わかりました。録音を始める");
    consent_->setDefault(true);
    consent_->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(later_);
    buttons->addWidget(consent_);
    column->addLayout(buttons);

    // Wrapping labels take their height from this width.
    for (QLabel* label : findChildren<QLabel*>())
        if (label->wordWrap())
            label->setFixedWidth(fixedWidth - 48 - (label->parentWidget() != this ? 24 : 0));
    setFixedWidth(fixedWidth);

    connect(later_, &QPushButton::clicked, this, [this] { later(); });
    connect(consent_, &QPushButton::clicked, this, [this] { consent(); });
}

// Tells the model nothing, so the consent stays as it was.
void WelcomeView::later() {
    if (context_.dismissWindow)
        context_.dismissWindow("welcome");
}

void WelcomeView::consent() {
    RecorderModel& model = context_.model;
    model.giveConsent();
    if (context_.dismissWindow)
        context_.dismissWindow("welcome");
    // Looked at after `giveConsent`, so that whatever the call changed counts. A missing status is
    // treated like one without a library; with a library no further window is opened.
    const auto& status = model.status();
    if (!status || !status->library)
        context_.openPage(RecorderPage::pairing);
}

void WelcomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The recorder lives in the tray: without this the window could open behind others.
    if (context_.activate)
        context_.activate();
}

// A default button answers Return by itself only in a QDialog; in this plain widget the keys that
// no focused child consumed arrive here, from the main block and the keypad alike.
void WelcomeView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        consent();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace quillmere
