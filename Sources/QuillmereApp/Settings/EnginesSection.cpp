/*
 * Builds the settings section that lists the transcription engines, with a switch, speed, memory
 * and model downloads for each, and a footer estimating the time for a day's recordings. Nothing
 * is updated in place: the connected model signals lead to rebuild(), which reads the model again
 * and replaces the whole inner section. Clicks go straight to the model and return as such
 * signals. Apart from the widgets, the state kept here is the answer whether the speech data for
 * the current language is installed, fetched in the background and tagged with its locale so that
 * a late answer can be dropped.
 */
#include "QuillmereApp/Settings/EnginesSection.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Engines/Machine.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// The engine whose readiness depends on a downloaded variant; isReady() compares against this id.
constexpr const char* whisperID = "whisper";

// Knows two precisions: 0 gives no decimals, and every other value gives one. So 2.0 becomes "2"
// with 0 and "2.0" with 1.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, decimals == 0 ? "%.0f" : "%.1f", value);
    return buffer;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The result has no parent; the layout it is added to takes it over. The object name of the words
// follows from the symbol: "speedometer" gives "speed", anything else "memory".
QWidget* captionSymbol(const QString& symbol, const QString& text) {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* mark = new QLabel;
    mark->setPixmap(settingsIcon(symbol, secondaryColor()).pixmap(12, 12));
    line->addWidget(mark);
    QLabel* words = secondaryLabel(text, TextStyle::caption);
    words->setObjectName(symbol == "speedometer" ? "speed" : "memory");
    line->addWidget(words);
    return box;
}

}  // namespace

// The column layout has to exist before the first rebuild(), which adds the section through
// layout(). The first check comes last; until it answers, the rows show the data state as unknown.
EnginesSection::EnginesSection(AppModel& model, SettingsServices services, QWidget* parent,
                               bool checksData)
    : QWidget(parent), model_(model), services_(std::move(services)) {
    setObjectName("enginesSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    for (auto signal : {&AppModel::settingsChanged, &AppModel::engineSpeedsChanged,
                        &AppModel::missingCountsChanged, &AppModel::downloadingChanged})
        connect(&model_, signal, this, [this] { rebuild(); });
    // The language is a setting: another one has data of its own.
    checkedLocale_ = model_.settings().locale;
    // settingsChanged also fires for changes that have nothing to do with the language, so the
    // locale is compared first and the background check starts only for a new one. This slot is
    // connected after the rebuild one and therefore runs after it.
    if (checksData)
        connect(&model_, &AppModel::settingsChanged, this, [this] {
            if (model_.settings().locale != checkedLocale_)
                checkSystemSpeechData();
        });
    rebuild();
    if (checksData)
        checkSystemSpeechData();
}

// Asks off the main thread whether the language's data is there and brings the answer back through
// takeSystemSpeechData(). Without a speech service nothing is asked, and the answer stays as it
// was.
void EnginesSection::checkSystemSpeechData() {
    checkedLocale_ = model_.settings().locale;
    auto speech = services_.speech;
    if (!speech)
        return;
    // Copied so that the worker does not read the model from another thread, and so that the
    // answer carries the language it was asked for.
    const std::string locale = checkedLocale_;
    // Becomes null when the section is destroyed. The worker itself does not touch `this`; it only
    // hands it on together with the guard.
    QPointer<QObject> guard(this);
    services_.background([guard, speech, locale, this] {
        bool installed = false;
        // A check that throws counts as "not installed", so nothing escapes into the background
        // runner.
        try {
            installed = speech->assetsInstalled(locale);
        } catch (const std::exception&) {
        }
        postToMain(guard, [this, locale, installed] { takeSystemSpeechData(locale, installed); });
    });
}

// Runs on the main thread. If the check for one language is still running when the user picks
// another, the first answer no longer matches the settings and is dropped here.
void EnginesSection::takeSystemSpeechData(const std::string& locale, bool installed) {
    if (locale != model_.settings().locale)
        return;  // a later language's answer is on its way
    checkedLocale_ = locale;
    // The stored answer is optional, and an empty one equals neither true nor false. The first
    // answer therefore rebuilds even when it is false, while a repeated one does not.
    if (systemSpeechData_ == installed)
        return;
    systemSpeechData_ = installed;
    rebuild();
}

// Stricter than isReady(), which governs the switch: the system speech engine also needs its
// language data. An answer still outstanding counts as no.
bool EnginesSection::canTranscribe(const EngineInfo& engine) const {
    if (!isReady(engine))
        return false;
    return engine.id != SystemSpeechTranscriber::engine || systemSpeechData_ == true;
}

std::string EnginesSection::machineLine(const std::string& chip, int memoryGB) {
    return "このコンピュータ: " + chip + "・メモリ " + std::to_string(memoryGB) +
           "GB。重いモデル（Whisper 級）を同時に動かせるのは" +
           std::to_string(Machine::concurrentHeavyModels(memoryGB)) + "本までが目安です";
}

std::optional<std::string> EnginesSection::combinationLine(const std::vector<std::string>& names,
                                                           double hoursFor8h) {
    if (names.empty())
        return std::nullopt;
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : "・") + name;
    return "今の組み合わせ（" + joined + "）で、1日8時間の録音を約" + fixed(hoursFor8h, 1) +
           "時間で起こせます";
}

// A measured speed is shown with one decimal. The estimate drops the decimal when it is whole:
// 15.0 gives "目安 15倍速", 7.5 gives "目安 7.5倍速".
std::string EnginesSection::speedLabel(const EngineInfo& engine, std::optional<double> measured) {
    if (measured)
        return "このコンピュータで実測 " + fixed(*measured, 1) + "倍速";
    const double speed = engine.speedOnM1;
    return "目安 " + fixed(speed, speed == std::floor(speed) ? 0 : 1) +
           "倍速（実測前の概算。実際の音声ではこれより遅くなります）";
}

std::string EnginesSection::memoryLabel(const EngineInfo& engine) {
    return "メモリ 約" + fixed(engine.memoryGB, 1) + "GB";
}

std::string EnginesSection::variantLabel(const EngineInfo::Variant& variant, bool recommended) {
    return variant.label + (recommended ? "（このコンピュータに推奨）" : "");
}

// Decimal megabytes, rounded down by the integer division: 1,999,999 bytes show as 1MB, and less
// than 1,000,000 as 0MB.
std::string EnginesSection::installedText(std::uint64_t bytes) {
    return "入っています（" + std::to_string(bytes / 1000000) + "MB）";
}

std::string EnginesSection::downloadTitle(const EngineInfo::Variant& variant) {
    return "ダウンロード（約" + std::to_string(variant.downloadMB) + "MB）";
}

std::string EnginesSection::backfillTitle(std::int64_t count) {
    return "まだの" + std::to_string(count) + "件も起こす";
}

// Built-in engines are ready at once, Whisper as soon as the model reports an installed variant.
// Any other engine that is not built in stays unready.
bool EnginesSection::isReady(const EngineInfo& engine) const {
    return engine.builtIn || (engine.id == whisperID && model_.whisperInstalledVariant());
}

// Being listed in the settings is not enough: an engine whose model is gone is left out. The order
// is that of EngineInfo::all(), not that of the settings.
std::vector<EngineInfo> EnginesSection::enabled() const {
    std::vector<EngineInfo> on;
    for (const auto& engine : EngineInfo::all()) {
        if (contains(model_.settings().engines, engine.id) && isReady(engine))
            on.push_back(engine);
    }
    return on;
}

// Speed as a multiple of real time: the one measured on this computer if there is one, otherwise
// the engine's estimate. It is used as a divisor, so it must not be zero.
double EnginesSection::speedOf(const EngineInfo& engine) const {
    auto measured = model_.engineSpeeds().find(engine.id);
    return measured != model_.engineSpeeds().end() ? measured->second : engine.speedOnM1;
}

double EnginesSection::hoursFor8h() const {
    double hours = 0;
    for (const auto& engine : enabled())
        hours += 8.0 / speedOf(engine);
    return hours;
}

// The old section is hidden and detached at once, so that it leaves the layout before the new one
// enters. Its deletion waits for the event loop, because the rebuild can be started by a click on
// one of its own buttons, which must outlive its signal.
void EnginesSection::rebuild() {
    if (section_) {
        section_->hide();
        section_->setParent(nullptr);
        section_->deleteLater();
    }
    section_ = new FormSection("文字起こしエンジン");
    layout()->addWidget(section_);
    // Engines that are not ready get a row too; otherwise their download buttons could not be
    // reached.
    for (const auto& engine : EngineInfo::all())
        section_->addWidget(engineRow(engine));

    auto* footer = new QWidget;
    footer->setObjectName("enginesFooter");
    auto* lines = new QVBoxLayout(footer);
    lines->setContentsMargins(4, 0, 4, 0);
    lines->setSpacing(4);
    QLabel* machine =
        captionText(QString::fromStdString(machineLine(services_.chip(), services_.memoryGB())));
    machine->setObjectName("machineLine");
    lines->addWidget(machine);
    std::vector<std::string> names;
    for (const auto& engine : enabled())
        names.push_back(engine.name);
    if (auto combination = combinationLine(names, hoursFor8h())) {
        QLabel* label = captionText(QString::fromStdString(*combination));
        label->setObjectName("combinationLine");
        lines->addWidget(label);
    }
    QLabel* note = captionText(
        "複数のエンジンで起こすと、あとから見つかる言葉が増えます（公開データでの実測で4〜5ポイ"
        "ント）。1本目のエンジンで起こしたらすぐ検索でき、残りは後から追いかけます");
    note->setObjectName("enginesNote");
    lines->addWidget(note);
    // The footer goes into the section's own layout instead of through FormSection::addWidget().
    // The cast is unchecked and relies on that layout being a QVBoxLayout.
    static_cast<QVBoxLayout*>(section_->layout())->addWidget(footer);
}

QWidget* EnginesSection::engineRow(const EngineInfo& engine) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString("engine." + engine.id));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(6);

    const bool ready = isReady(engine);
    const bool listed = contains(model_.settings().engines, engine.id);

    auto* first = new QWidget;
    auto* firstLine = new QHBoxLayout(first);
    firstLine->setContentsMargins(0, 0, 0, 0);
    auto* toggle = new QCheckBox;
    toggle->setObjectName("engineSwitch");
    // An engine that is listed but not ready appears off and disabled, while its entry in the
    // settings is left alone by this row.
    toggle->setChecked(listed && ready);
    toggle->setEnabled(ready);
    firstLine->addWidget(toggle, 0, Qt::AlignTop);
    auto* text = new QWidget;
    auto* textColumn = new QVBoxLayout(text);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(2);
    QLabel* name = plainLabel(QString::fromStdString(engine.name), TextStyle::headline);
    name->setObjectName("engineName");
    textColumn->addWidget(name);
    QLabel* summary = secondaryLabel(QString::fromStdString(engine.summary), TextStyle::caption);
    summary->setObjectName("engineSummary");
    summary->setWordWrap(true);
    textColumn->addWidget(summary);
    firstLine->addWidget(text, 1);
    column->addWidget(first);
    // clicked reports user actions only, unlike toggled, which setChecked() would fire as well.
    // The id is copied because the click comes long after the `engine` reference was passed in.
    connect(toggle, &QCheckBox::clicked, this,
            [this, id = engine.id](bool on) { model_.setEngine(id, on); });

    auto* second = new QWidget;
    auto* secondLine = new QHBoxLayout(second);
    secondLine->setContentsMargins(0, 0, 0, 0);
    secondLine->setSpacing(14);
    std::optional<double> measured;
    if (auto found = model_.engineSpeeds().find(engine.id); found != model_.engineSpeeds().end())
        measured = found->second;
    secondLine->addWidget(
        captionSymbol("speedometer", QString::fromStdString(speedLabel(engine, measured))));
    secondLine->addWidget(captionSymbol("memorychip", QString::fromStdString(memoryLabel(engine))));
    // With 3 conversations missing and the engine switched on, there are three outcomes: a button
    // if it can transcribe, a hint if the language data is known to be absent, and neither while
    // that answer is outstanding.
    auto missing = model_.missingCounts().find(engine.id);
    // Offered only where the engine can do it: a run that cannot would only fail.
    if (missing != model_.missingCounts().end() && missing->second > 0 && listed && ready &&
        !canTranscribe(engine) && systemSpeechData_ == false) {
        QLabel* why = captionText(
            QString::fromStdString("まだの" + std::to_string(missing->second) +
                                   "件は、文字起こしの言語のデータを入れると起こせます"));
        why->setObjectName("backfillNeedsData");
        secondLine->addWidget(why);
    } else if (missing != model_.missingCounts().end() && missing->second > 0 && listed &&
               canTranscribe(engine)) {
        auto* backfill = new QPushButton(QString::fromStdString(backfillTitle(missing->second)));
        backfill->setObjectName("backfill");
        backfill->setToolTip("取り込み済みの会話（音声が残っているもの）を、このエンジンでも起こ"
                             "します");
        backfill->setFont(fontFor(TextStyle::caption));
        connect(backfill, &QPushButton::clicked, this,
                [this, id = engine.id] { model_.backfill(id); });
        secondLine->addWidget(backfill);
    }
    secondLine->addStretch(1);
    column->addWidget(second);

    // Depends on the memory alone, so it is worked out once and each variant row compares its id
    // with it.
    const auto recommended = engine.recommendedVariant(services_.memoryGB());
    for (const auto& variant : engine.variants)
        column->addWidget(variantRow(engine, variant, recommended));
    return row;
}

// Shows one of three states, tested in this order: a running download as a bar, an installed
// variant with its size and a delete button, or a download button. While a download runs, neither
// button is offered.
QWidget* EnginesSection::variantRow(const EngineInfo& engine, const EngineInfo::Variant& variant,
                                    const std::optional<EngineInfo::Variant>& recommended) {
    (void)engine;
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString("variant." + variant.id));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(20, 0, 0, 0);
    auto* line = new QHBoxLayout;
    column->addLayout(line);
    // Without a recommendation no variant gets the mark.
    QLabel* label = plainLabel(
        QString::fromStdString(variantLabel(variant, recommended && recommended->id == variant.id)),
        TextStyle::callout);
    label->setObjectName("variantLabel");
    label->setWordWrap(true);
    line->addWidget(label, 1);

    auto running = model_.downloading().find(variant.id);
    // May be empty. The test comes before `paths` is read, and without a store the row falls
    // through to the download button.
    const auto& store = model_.store();
    if (running != model_.downloading().end()) {
        line->addWidget(fractionBar(running->second, 120));
    } else if (store && services_.variantInstalled(store->paths, variant.id)) {
        QLabel* size = secondaryLabel(
            QString::fromStdString(installedText(services_.variantBytes(store->paths, variant.id))),
            TextStyle::caption);
        size->setObjectName("installed");
        line->addWidget(size);
        auto* remove = new QPushButton("削除");
        remove->setObjectName("deleteVariant");
        connect(remove, &QPushButton::clicked, this,
                [this, id = variant.id] { model_.deleteWhisper(id); });
        line->addWidget(remove);
    } else {
        auto* download = new QPushButton(QString::fromStdString(downloadTitle(variant)));
        download->setObjectName("downloadVariant");
        connect(download, &QPushButton::clicked, this,
                [this, id = variant.id] { model_.downloadWhisper(id); });
        line->addWidget(download);
        // The failure goes below the line, in the column, and the download button stays for
        // another try. Once a new download is running, the bar's branch is taken and the message
        // is gone.
        if (const auto failure = model_.downloadFailure(variant.id)) {
            QLabel* text =
                plainLabel(QString::fromStdString("ダウンロードできませんでした: " + *failure),
                           TextStyle::caption);
            text->setObjectName("downloadFailure");
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            setTextColor(*text, QColor(0xd7, 0x26, 0x1e));
            column->addWidget(text);
        }
    }
    return row;
}

}  // namespace quillmere
