/*
 * Shows one group of similar unnamed voices with buttons to hear samples, name the group or hide
 * it. The row works on its own copy of the group and does not update itself: naming goes out
 * through the callback, and hiding goes to the store followed by a refresh of the model. Whoever
 * owns the row replaces it when the groups change.
 */
#include "QuillmereApp/Settings/VoiceBundleRow.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QPushButton>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/SymbolLabel.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

/// Titles listed under a group before " ほか".
constexpr std::size_t listedTitles = 4;

}  // namespace

VoiceBundleRow::VoiceBundleRow(AppModel& model, int index, VoiceBundle bundle,
                               std::function<void()> onName, QWidget* parent)
    : QWidget(parent), model_(model), index_(index), bundle_(std::move(bundle)),
      onName_(std::move(onName)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(6);

    auto* first = new QHBoxLayout;
    first->setSpacing(10);
    number_ = plainLabel(qs("声" + std::to_string(index_)), TextStyle::headline);
    first->addWidget(number_, 0, Qt::AlignVCenter);
    const auto samples = bundle_.samples();
    // Without samples the loop below adds no buttons, so this label stands where they would be.
    if (samples.empty()) {
        noAudio_ = new SymbolLabel("speaker.slash", "音声がありません", TextStyle::caption,
                                   secondaryColor());
        first->addWidget(noAudio_, 0, Qt::AlignVCenter);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Copied so that the click handler holds its own conversation and range after the local
        // list of samples is gone.
        const VoiceBundle::Sample sample = samples[i];
        QAbstractButton* button = symbolButton("play.circle", QString::number(i + 1));
        button->setToolTip(
            qs("会話の " + Formatters::clock(sample.range.lower) + " から数秒鳴らす"));
        connect(button, &QAbstractButton::clicked, this, [this, sample] {
            model_.playSample(sample.conversationID, sample.range.lower, sample.range.upper);
        });
        first->addWidget(button, 0, Qt::AlignVCenter);
        samples_.push_back(button);
    }
    first->addStretch();
    name_ = new QPushButton("名前を付ける…");
    first->addWidget(name_, 0, Qt::AlignVCenter);
    hide_ = new QPushButton("名前を付けない");
    hide_->setToolTip("この声を一覧に出さないようにします（テレビ・知らない人など）");
    first->addWidget(hide_, 0, Qt::AlignVCenter);
    column->addLayout(first);

    summary_ = secondaryLabel(summary(bundle_), TextStyle::caption);
    column->addWidget(summary_);
    conversations_ = new ElidedLabel(conversations(bundle_), nullptr, Qt::ElideRight);
    conversations_->setFont(fontFor(TextStyle::caption));
    setTextColor(*conversations_, secondaryColor());
    column->addWidget(conversations_);

    connect(name_, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a row made without a callback ignores the
        // click.
        if (onName_)
            onName_();
    });
    connect(hide_, &QPushButton::clicked, this, &VoiceBundleRow::hideVoices);
}

// Joins total speaking time and number of conversations; the last date is added only when the
// group has one.
QString VoiceBundleRow::summary(const VoiceBundle& bundle) {
    std::string text = "約" + Formatters::duration(bundle.totalSeconds()) + "・会話" +
                       std::to_string(bundle.conversationCount()) + "件";
    if (const auto last = bundle.lastAt())
        text += "・最後 " + Formatters::dateTime(*last);
    return qs(text);
}

QString VoiceBundleRow::conversations(const VoiceBundle& bundle) {
    std::string text;
    // With 6 members the first 4 titles are joined by "・" and " ほか" follows. With 4 or fewer all
    // are listed and nothing follows, and an empty group gives an empty text.
    const std::size_t shown = std::min(bundle.members.size(), listedTitles);
    for (std::size_t i = 0; i < shown; ++i)
        text += (i ? "・" : "") + bundle.members[i].conversationTitle;
    if (bundle.members.size() > listedTitles)
        text += " ほか";
    return qs(text);
}

// Hides every voice of the group in one call, since a voice left out could come back as a group of
// its own.
void VoiceBundleRow::hideVoices() {
    if (const auto& store = model_.store()) {
        std::vector<std::int64_t> ids;
        for (const auto& member : bundle_.members)
            ids.push_back(member.id);
        try {
            store->hideVoices(ids, true);
        } catch (const std::exception&) {
            // The reload shows the group again; there is nothing more to tell.
        }
    }
    // Runs whether or not the store accepted the change, and comes last because the refresh can
    // lead to this row being replaced.
    model_.refreshSpeakers();
}

}  // namespace quillmere
