/*
 * Builds one scrolling form in three sections and then keeps it in step with the model. The
 * constructor first makes the fixed widgets, then connects the model's change signals, then runs
 * each update method once so that the first display takes the same path as later changes. Controls
 * write to the model or its store and mostly ask for a refresh. They do not touch the lists
 * themselves, which change when the model's signals come back. Person rows are matched by id and
 * reused, while voice rows are replaced as a whole because their numbers depend on position.
 */
#include "QuillmereApp/Settings/SpeakersSettingsPage.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Settings/PersonRow.hpp"
#include "QuillmereApp/Settings/VoiceBundleRow.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/SymbolLabel.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

const QColor green(0x28, 0xa7, 0x45);

// The range 0 to 0 puts a QProgressBar into its busy mode, which shows activity without a share.
QProgressBar* smallIndicator() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(60, 8);
    return bar;
}

QWidget* separator() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    line->setStyleSheet("background: rgba(127, 127, 127, 0.22);");
    return line;
}

}  // namespace

// The build methods have to run before the connections and the update calls at the end, because
// the updates use widget pointers that have no value until the sections are built. New rows also
// take form_ as their parent, so it is made first.
SpeakersSettingsPage::SpeakersSettingsPage(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    form_ = new QWidget;
    auto* column = new QVBoxLayout(form_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);
    buildFirstSection(column);
    buildPeopleSection(column);
    buildVoicesSection(column);

    auto* rule = new FormSection;
    auto* hand = new SymbolLabel(
        "hand.raised",
        "名前を付けるのは、本人の同意を得た人だけにしてください。声紋は個人情報保護法の"
        "「個人識別符号」にあたることがあります。人を消すと、その人の声紋も消え、会話の話者は"
        "「話者1」などに戻ります",
        TextStyle::caption, secondaryColor());
    hand->setWordWrap(true);
    rule->rows()->addWidget(hand);
    column->addWidget(rule);
    column->addStretch();
    // Set last, since QScrollArea wants the widget's layout to be in place by then. The scroll
    // area owns the form from here on.
    scroll->setWidget(form_);

    connect(&model_, &AppModel::settingsChanged, this, &SpeakersSettingsPage::updateFirst);
    connect(&model_, &AppModel::preparingSpeakerModelsChanged, this,
            &SpeakersSettingsPage::updateFirst);
    connect(&model_, &AppModel::speakerModelInstalledChanged, this,
            &SpeakersSettingsPage::updateFirst);
    connect(&model_, &AppModel::speakersMissingChanged, this, &SpeakersSettingsPage::updateFirst);
    connect(&model_, &AppModel::peopleChanged, this, &SpeakersSettingsPage::updatePeople);
    connect(&model_, &AppModel::voiceBundlesChanged, this, &SpeakersSettingsPage::updateVoices);
    connect(&model_, &AppModel::loadingVoicesChanged, this, &SpeakersSettingsPage::updateVoices);
    connect(&model_, &AppModel::hiddenVoiceCountChanged, this, &SpeakersSettingsPage::updateVoices);
    updateFirst();
    updatePeople();
    updateVoices();
}

// The progress bar, the installed label and the button share one line. All three are made here and
// updateFirst() decides which one is seen.
void SpeakersSettingsPage::buildFirstSection(QVBoxLayout* column) {
    auto* section = new FormSection;
    enabled_ = new QCheckBox("話者を聞き分ける（誰が話したか）");
    section->rows()->addWidget(enabled_);
    section->rows()->addWidget(separator());

    auto* modelRow = new QHBoxLayout;
    modelRow->addWidget(plainLabel("聞き分けのモデル"));
    modelRow->addStretch(1);
    modelProgress_ = smallIndicator();
    modelRow->addWidget(modelProgress_);
    modelInstalled_ =
        new SymbolLabel("checkmark.circle.fill",
                        // The speakers are told apart by code of ours: nothing is downloaded.
                        qs("使えます（ダウンロードは要りません）"), TextStyle::body, green);
    modelRow->addWidget(modelInstalled_, 0, Qt::AlignVCenter);
    download_ = new QPushButton(qs("準備する"));
    modelRow->addWidget(download_);
    section->rows()->addLayout(modelRow);

    // Made without text because the label carries a count, which updateFirst() fills in.
    backfill_ = new QPushButton;
    backfill_->setToolTip("取り込み済みの会話（音声が残っているもの）で、話者を聞き分けます");
    section->rows()->addWidget(backfill_, 0, Qt::AlignLeft);
    section->rows()->addWidget(captionText(
        "文字にしたあと、会話の音声で話者を分けます。名前を付けた人の声は、30秒以上話していて"
        "声がよく似ているときだけ自動で名前が付きます（自信が無いときは「話者1」のままにします）。"
        "声の特徴（声紋）はこのコンピュータの中だけに置き、外には送りません。名前は文字と一緒に、"
        "会話を届ける機器（Quillmere Recorder）と AI 連携にも渡ります"));
    column->addWidget(section);

    // Only the user's own switching saves: the first display and changes made elsewhere store
    // nothing here.
    connect(enabled_, &QCheckBox::clicked, this, [this](bool on) {
        // The setting is changed and saved before the refresh, so the refresh already works with
        // the new value.
        model_.editSettings([on](AppSettings& settings) { settings.speakersEnabled = on; });
        model_.saveSettings();
        model_.refreshSpeakers();
    });
    connect(download_, &QPushButton::clicked, this, [this] { model_.downloadSpeakerModels(); });
    connect(backfill_, &QPushButton::clicked, this, [this] { model_.backfillSpeakers(); });
}

// The rows get a layout of their own inside the section, so updatePeople() can take them out and
// put them back in order without moving the text above them.
void SpeakersSettingsPage::buildPeopleSection(QVBoxLayout* column) {
    auto* section = new FormSection("名前を付けた人");
    noPeople_ = secondaryLabel("まだいません。下の「まだ名前の無い声」を聞いて名前を付けられます");
    noPeople_->setWordWrap(true);
    section->rows()->addWidget(noPeople_);
    peopleRows_ = new QVBoxLayout;
    peopleRows_->setSpacing(10);
    section->rows()->addLayout(peopleRows_);
    column->addWidget(section);
}

void SpeakersSettingsPage::buildVoicesSection(QVBoxLayout* column) {
    auto* section = new FormSection("まだ名前の無い声");
    section->headerLine()->addStretch();
    reload_ = new QPushButton("読み直す");
    reload_->setFont(fontFor(TextStyle::caption));
    section->headerLine()->addWidget(reload_);

    voicesProgress_ = smallIndicator();
    section->rows()->addWidget(voicesProgress_, 0, Qt::AlignLeft);
    noVoices_ = secondaryLabel(
        "ありません（20秒以上話した声を、会話をまたいで似た声ごとにまとめて出します）");
    noVoices_->setWordWrap(true);
    section->rows()->addWidget(noVoices_);
    voiceRows_ = new QVBoxLayout;
    voiceRows_->setSpacing(10);
    section->rows()->addLayout(voiceRows_);

    unhide_ = new QPushButton;
    unhide_->setFont(fontFor(TextStyle::caption));
    section->footerLine()->addWidget(unhide_);
    section->footerLine()->addStretch();
    column->addWidget(section);

    connect(reload_, &QPushButton::clicked, this, [this] { model_.refreshSpeakers(); });
    connect(unhide_, &QPushButton::clicked, this, [this] {
        // Without a store there is nothing to unhide, and the click only refreshes.
        if (const auto& store = model_.store()) {
            try {
                store->unhideAllVoices();
            } catch (const std::exception&) {
                // The reload shows what the library holds; there is nothing more to tell.
            }
        }
        model_.refreshSpeakers();
    });
}

void SpeakersSettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Only a show made by the application itself reloads the speakers.
    if (!event->spontaneous())
        model_.refreshSpeakers();
}

void SpeakersSettingsPage::updateFirst() {
    const bool on = model_.settings().speakersEnabled;
    {
        // setChecked() would emit toggled; the blocker keeps this display update silent and ends
        // with the braces.
        const QSignalBlocker blocker(enabled_);
        enabled_->setChecked(on);
    }
    const bool preparing = model_.preparingSpeakerModels();
    const bool installed = model_.speakerModelInstalled();
    // Exactly one of the three is visible: the bar while preparing, whatever the installed state
    // says, and otherwise the label or the button.
    modelProgress_->setVisible(preparing);
    modelInstalled_->setVisible(!preparing && installed);
    download_->setVisible(!preparing && !installed);
    const auto missing = model_.speakersMissing();
    backfill_->setText(qs("まだの" + std::to_string(missing) + "件も聞き分ける"));
    // The button needs both the switch on and at least one conversation left. With a count of 0
    // the text is still set, but nobody sees it.
    backfill_->setVisible(on && missing >= 1);
}

// Matches the rows on screen with the model's list by person id. With rows for 1, 2, 3 and a new
// list 3, 1, 4, the rows of 3 and 1 are reused and updated, 4 gets a new row, and 2 is left over
// in the map and removed.
void SpeakersSettingsPage::updatePeople() {
    const auto& people = model_.people();
    noPeople_->setVisible(people.empty());

    // Rows of people still listed keep their editing state; the others go.
    std::map<std::int64_t, PersonRow*> kept;
    for (PersonRow* row : personRows_)
        kept[row->person().id] = row;
    std::vector<PersonRow*> rows;
    for (const auto& person : people) {
        PersonRow* row = nullptr;
        if (auto found = kept.find(person.id); found != kept.end()) {
            row = found->second;
            // Taking each reused row out of the map leaves exactly the rows whose people are gone.
            kept.erase(found);
            row->setPerson(person);
        } else {
            row = new PersonRow(model_, person, form_);
        }
        rows.push_back(row);
    }
    for (auto& [id, row] : kept) {
        // A button of the row may be what started this change.
        row->hide();
        row->deleteLater();
    }
    // addWidget() appends, so every row is taken out first and added again in the list's order.
    // removeWidget() neither deletes nor hides the widget, so a reused row keeps its state.
    for (PersonRow* row : rows)
        peopleRows_->removeWidget(row);
    for (PersonRow* row : rows) {
        peopleRows_->addWidget(row);
        // Rows added to a page on screen show at once, not on the next round of events.
        row->show();
    }
    personRows_ = std::move(rows);
}

void SpeakersSettingsPage::updateVoices() {
    const auto& bundles = model_.voiceBundles();
    // The bar and the empty text appear only when there are no groups. A reload with groups on
    // screen leaves them standing without either.
    voicesProgress_->setVisible(bundles.empty() && model_.loadingVoices());
    noVoices_->setVisible(bundles.empty() && !model_.loadingVoices());

    // The sizes are compared first because this form of std::equal reads as many groups as there
    // are rows and would run past the end of a shorter list. Order counts too: the same groups in
    // another order are a change.
    const bool changed =
        bundleRows_.size() != bundles.size() ||
        !std::equal(bundleRows_.begin(), bundleRows_.end(), bundles.begin(),
                    [](VoiceBundleRow* row, const VoiceBundle& b) { return row->bundle() == b; });
    // Rows stay untouched when the groups are equal, so a reload that brings nothing new does not
    // rebuild the list.
    if (changed) {
        for (VoiceBundleRow* row : bundleRows_) {
            row->hide();
            // Deferred, because the hide button inside one of these rows can be what asked for the
            // refresh.
            row->deleteLater();
        }
        bundleRows_.clear();
        for (std::size_t i = 0; i < bundles.size(); ++i) {
            // Numbers start at 1, so the group at position 0 is shown as 声1.
            const int index = static_cast<int>(i) + 1;
            const VoiceBundle& bundle = bundles[i];
            // The callback captures its own copy of the group, since the model's list may be
            // replaced before the button is pressed.
            auto* row = new VoiceBundleRow(
                model_, index, bundle, [this, bundle, index] { name(bundle, index); }, form_);
            voiceRows_->addWidget(row);
            row->show();
            bundleRows_.push_back(row);
        }
    }

    const auto hidden = model_.hiddenVoiceCount();
    unhide_->setText(
        qs("「名前を付けない」にした声（" + std::to_string(hidden) + "）を一覧に戻す"));
    unhide_->setVisible(hidden >= 1);
}

// Gathers the ids of all the group's members into one request, so the name is asked for once for
// the whole group. Index 2 gives the title 声2.
void SpeakersSettingsPage::name(const VoiceBundle& bundle, int index) {
    NamingTarget target;
    for (const auto& member : bundle.members)
        target.speakerIDs.push_back(member.id);
    // The number shown when the button was pressed, even if a reload renumbers the groups.
    target.title = "声" + std::to_string(index);
    naming_.open(model_, std::move(target), this);
}

}  // namespace quillmere
