#include "QuillmereApp/Views/ProcessingBar.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereUI/Views/Symbols.hpp"

namespace quillmere {

QString ProcessingBar::symbolFor(bool isProcessing) {
    return isProcessing ? "waveform" : "checkmark.circle";
}

QString ProcessingBar::stateText(bool isProcessing, long long unfinishedCount) {
    if (!isProcessing)
        return "すべて文字になっています";
    return "文字にしています（残り " + QString::number(unfinishedCount) + "件）";
}

ProcessingBar::ProcessingBar(ShellContext& context, QWidget* parent)
    : QPushButton(parent), context_(context), icon_(new QLabel), state_(new QLabel),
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
    for (QLabel* label : {icon_, state_, link_}) {
        label->setFont(small);
        // Clicks on the labels belong to the bar.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    state_->setForegroundRole(QPalette::PlaceholderText);
    link_->setForegroundRole(QPalette::Link);
    row->addWidget(icon_);
    row->addWidget(state_);
    row->addStretch(1);
    row->addWidget(link_);
    connect(this, &QPushButton::clicked, this, [this] { context_.openWindow("import", false); });
    connect(&context_.model, &AppModel::isProcessingChanged, this, &ProcessingBar::refresh);
    connect(&context_.model, &AppModel::unfinishedCountChanged, this, &ProcessingBar::refresh);
    refresh();
}

QSize ProcessingBar::sizeHint() const { return layout()->sizeHint(); }

void ProcessingBar::refresh() {
    const bool busy = context_.model.isProcessing();
    symbol_ = symbolFor(busy);
    const int size = QFontMetrics(state_->font()).height();
    icon_->setPixmap(
        Symbols::icon(symbol_, palette().color(QPalette::PlaceholderText)).pixmap(size, size));
    state_->setText(stateText(busy, static_cast<long long>(context_.model.unfinishedCount())));
}

}  // namespace quillmere
