#include "QuillmereApp/Views/ProcessingBar.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"

namespace quillmere {

QString ProcessingBar::symbolFor(bool isProcessing, long long failedCount) {
    if (isProcessing)
        return "waveform";
    return failedCount > 0 ? "exclamationmark.triangle" : "checkmark.circle";
}

QString ProcessingBar::failedText(long long failedCount) {
    return "処理できなかった録音が " + QString::number(failedCount) + "件あります";
}

QString ProcessingBar::stateText(bool isProcessing, long long unfinishedCount,
                                 long long failedCount) {
    if (isProcessing) {
        // Failed recordings wait for the user, not for the pipeline: they are not "left".
        const long long left = std::max(0LL, unfinishedCount - failedCount);
        QString text = "文字にしています（残り " + QString::number(left) + "件";
        if (failedCount > 0)
            text += "・失敗 " + QString::number(failedCount) + "件";
        return text + "）";
    }
    if (failedCount > 0)
        return failedText(failedCount);
    return "すべて文字になっています";
}

ProcessingBar::ProcessingBar(ShellContext& context, QWidget* parent)
    : QPushButton(parent), context_(context), icon_(new QLabel),
      state_(new ElidedLabel({}, nullptr, Qt::ElideRight)),
      link_(new QLabel("取り込みと処理の状況")) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip("文字起こし・要約の進み具合を見る");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet("QPushButton { border: none; border-top: 1px solid palette(mid); "
                  "background: palette(window); text-align: left; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    for (QLabel* label : {icon_, static_cast<QLabel*>(state_), link_}) {
        label->setFont(small);
        // Clicks on the labels belong to the bar.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    state_->setForegroundRole(QPalette::PlaceholderText);
    link_->setForegroundRole(QPalette::Link);
    row->addWidget(icon_);
    // The state text takes the room up to the link, which stands at the trailing end.
    row->addWidget(state_, 1);
    row->addWidget(link_);
    connect(this, &QPushButton::clicked, this, [this] { context_.openWindow("import", false); });
    connect(&context_.model, &AppModel::isProcessingChanged, this, &ProcessingBar::refresh);
    connect(&context_.model, &AppModel::unfinishedCountChanged, this, &ProcessingBar::refresh);
    connect(&context_.model, &AppModel::failedCountChanged, this, &ProcessingBar::refresh);
    refresh();
}

QString ProcessingBar::widestStateText() {
    // Counts of up to four digits are shown whole; a larger one is shortened at the end.
    const long long most = 9999;
    QString widest;
    const QFontMetrics metrics(QFont{});
    for (const QString& text : {stateText(true, 2 * most, most), failedText(most),
                                stateText(false, 0, 0)})
        if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest))
            widest = text;
    return widest;
}

QSize ProcessingBar::minimumSizeHint() const {
    // As wide as the bar is in its widest state, whichever it is in now: the column it stands
    // under keeps that width, so a count that starts or grows never runs the text under the link.
    const QSize laid = layout()->minimumSize();
    const int widest = state_->fontMetrics().horizontalAdvance(widestStateText());
    const QLayoutItem* text = layout()->itemAt(layout()->indexOf(state_));
    const int asked = text ? text->minimumSize().width() : 0;
    return {laid.width() - asked + widest, laid.height()};
}

QSize ProcessingBar::sizeHint() const {
    return layout()->sizeHint().expandedTo(minimumSizeHint());
}

void ProcessingBar::refresh() {
    const bool busy = context_.model.isProcessing();
    const auto failed = static_cast<long long>(context_.model.failedCount());
    symbol_ = symbolFor(busy, failed);
    const int size = QFontMetrics(state_->font()).height();
    icon_->setPixmap(
        Symbols::icon(symbol_, palette().color(QPalette::PlaceholderText)).pixmap(size, size));
    state_->setFullText(
        stateText(busy, static_cast<long long>(context_.model.unfinishedCount()), failed));
}

}  // namespace quillmere
