/*
 * Draws the first-run checklist as a widget tree that is built anew from the current state on
 * every change instead of being patched in place. Slow checks and the speech download run on a
 * background thread; their results are posted to the GUI thread, stored in optionals such as
 * assets_, fileVault_ and downloading_, and followed by rebuild(). An empty optional means unknown
 * or not running, which is drawn differently from a definite no. The alive_ token lets a late
 * result notice that the view has gone.
 */
#include "QuillmereApp/Views/OnboardingView.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <exception>
#include <thread>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/SpeechLanguages.hpp"
#include "QuillmereApp/Views/ProcessingBar.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"
#include "QuillmerePipeline/Engines/Machine.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

/// The language the system speech engine hears without its language data (PocketSphinx).
constexpr const char* builtInLocale = "en-US";

// The secondary colour is a palette role, not a fixed colour, so it follows the palette in use.
// The caller places the label in a layout, which gives it a parent.
QLabel* callout(const QString& text, bool secondary) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The text takes all spare width and wraps there, while the button keeps its own size. Both become
// children of the returned row and are deleted with it.
QWidget* rowOf(QLabel* text, QPushButton* button) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(text, 1);
    line->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

// A value is a share from 0 to 1, shown in thousandths: 0.25 sets the bar to 250 of 1000. Without
// a value the range 0 to 0 makes Qt show a busy bar, kept narrow.
QProgressBar* progress(std::optional<double> value) {
    auto* bar = new QProgressBar;
    bar->setTextVisible(false);
    if (value) {
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(*value * 1000));
    } else {
        bar->setRange(0, 0);
        bar->setMaximumWidth(60);
    }
    return bar;
}

}  // namespace

// The checks used when the caller supplies none. Those that run on the background thread own
// copies of what they need; the summarizer check refers to the model and is called from rebuild()
// on the GUI thread, so the model has to outlive the view.
OnboardingView::Checks OnboardingView::Checks::standard(AppModel& model) {
    Checks checks;
    // The paths are copied into the closure and a transcriber is made for each call, so the
    // background thread touches neither the model nor an object shared with another call.
    checks.assetsInstalled = [paths = model.paths()](const std::string& locale) {
        return SystemSpeechTranscriber(paths).assetsInstalled(locale);
    };
    checks.installAssets = [paths = model.paths()](const std::string& locale,
                                                   const std::function<void(double)>& progress) {
        SystemSpeechTranscriber(paths).installAssets(locale, progress);
    };
    checks.summarizerUnavailable = [&model] { return model.minutesUnavailableReason(); };
    checks.memoryGB = [] { return Machine::memoryGB(); };
    // Nobody joins the detached thread, and it may outlive the view. Work handed to it must
    // therefore reach the view only through the alive check in a posted call.
    checks.background = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    return checks;
}

OnboardingView::OnboardingView(ShellContext& context, std::function<void()> onDone,
                               std::optional<Checks> checks, QWidget* parent)
    : QWidget(parent), context_(context), onDone_(std::move(onDone)),
      checks_(checks ? std::move(*checks) : Checks::standard(context.model)) {
    setFixedWidth(560);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(28, 28, 28, 28);
    column_->setSpacing(18);
    auto* title = new QLabel("Quillmere へようこそ");
    QFont large = title->font();
    large.setPointSizeF(large.pointSizeF() * 2);
    large.setBold(true);
    title->setFont(large);
    column_->addWidget(title);
    column_->addWidget(
        callout("録った会話を、このコンピュータの中だけで文字にして貯め、あとから探せるように"
                "します。音声も文字もこのコンピュータの外には出ません。",
                false));
    // The first drawing uses what is known before any check has run; the checks themselves start
    // in showEvent.
    rebuild();
    connect(&context_.model, &AppModel::downloadingChanged, this, &OnboardingView::rebuild);
    connect(&context_.model, &AppModel::settingsChanged, this, &OnboardingView::rebuild);
    connect(&context_.model, &AppModel::failedCountChanged, this, &OnboardingView::rebuild);
    // Folder access and disk encryption can change while another application is in front, so both
    // are read again on return.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    recheckOnReturn();
            });
}

// Preferred and least size are the same, so the view asks for just the height its present steps
// need.
QSize OnboardingView::sizeHint() const { return minimumSizeHint(); }

QSize OnboardingView::minimumSizeHint() const {
    // The width is fixed; the widget may not have taken it yet.
    return {minimumWidth(), column_->totalHeightForWidth(minimumWidth())};
}

// Spontaneous show events come from the window system, for example when a minimised window is
// restored. Only a show made by the application runs the full check.
void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        check();
}

// Reads voice-memo access at once and draws, then asks for disk encryption and speech data in the
// background and draws again. Until the first answer arrives, assets_ is empty and step 1 shows a
// busy bar.
void OnboardingView::check() {
    if (context_.hooks.voiceMemos)
        voiceMemos_ = context_.hooks.voiceMemos();
    rebuild();
    std::weak_ptr<bool> alive = alive_;
    // The hook, the check and the locale are copied here on the GUI thread, because the worker
    // must not read members of a view that may be deleted meanwhile.
    auto diskEncrypted = context_.hooks.diskEncrypted;
    auto assetsInstalled = checks_.assetsInstalled;
    const std::string locale = context_.model.settings().locale;
    checks_.background([this, alive, diskEncrypted, assetsInstalled, locale] {
        // A missing hook leaves this empty, meaning unknown. rebuild() shows the disk step only
        // for a definite false, so unknown does not raise a warning.
        const std::optional<bool> encrypted = diskEncrypted ? diskEncrypted() : std::nullopt;
        const bool installed = assetsInstalled && assetsInstalled(locale);
        // Posted to qApp, which outlives the view, and not to the view itself. The alive test and
        // the deletion of the widget both happen on the GUI thread, so the view cannot vanish
        // between the test and the assignments.
        QMetaObject::invokeMethod(qApp, [this, alive, encrypted, installed] {
            if (alive.expired())
                return;
            fileVault_ = encrypted;
            assets_ = installed;
            rebuild();
        });
    });
}

// The lighter form of check(): it leaves assets_ alone, so step 1 keeps its present state while
// the other two answers are refreshed.
void OnboardingView::recheckOnReturn() {
    if (context_.hooks.voiceMemos)
        voiceMemos_ = context_.hooks.voiceMemos();
    rebuild();
    std::weak_ptr<bool> alive = alive_;
    auto diskEncrypted = context_.hooks.diskEncrypted;
    checks_.background([this, alive, diskEncrypted] {
        const std::optional<bool> encrypted = diskEncrypted ? diskEncrypted() : std::nullopt;
        QMetaObject::invokeMethod(qApp, [this, alive, encrypted] {
            if (alive.expired())
                return;
            fileVault_ = encrypted;
            rebuild();
        });
    });
}

// Installs the data for the locale that is set at the click. Setting downloading_ before the first
// rebuild() replaces the button by a progress bar, so a second click cannot start the same
// download again.
void OnboardingView::download() {
    const std::string locale = context_.model.settings().locale;
    downloading_ = 0.0;
    failure_.reset();
    rebuild();
    std::weak_ptr<bool> alive = alive_;
    auto install = checks_.installAssets;
    auto installed = checks_.assetsInstalled;
    checks_.background([this, alive, install, installed, locale] {
        // Called from the installing thread, so it only posts the fraction to the GUI thread.
        const auto report = [this, alive](double fraction) {
            QMetaObject::invokeMethod(qApp, [this, alive, fraction] {
                // Progress that arrives after the closing step has reset downloading_ is dropped;
                // otherwise the bar would come back with nothing left to remove it.
                if (alive.expired() || !downloading_)
                    return;
                downloading_ = fraction;
                rebuild();
            });
        };
        std::optional<QString> failure;
        try {
            if (install)
                install(locale, report);
        } catch (const std::exception& error) {
            // The error is turned into text here, while the exception still exists; only the
            // string travels to the GUI thread.
            failure = SpeechLanguages::installFailure(error);
        }
        // A fresh check decides whether the step is done; the failure says why it is not.
        const bool now = installed && installed(locale);
        QMetaObject::invokeMethod(qApp, [this, alive, now, failure] {
            if (alive.expired())
                return;
            // The three fields change together before one rebuild(), so no drawing shows a
            // finished download beside an old result.
            downloading_.reset();
            assets_ = now;
            failure_ = now ? std::nullopt : failure;
            rebuild();
        });
    });
}

// The locale must be changed before check(), which reads it from the settings. Clearing assets_
// and failure_ discards answers that belonged to the former language, so step 1 shows a busy bar
// until the new one is known.
void OnboardingView::useBuiltInLanguage() {
    AppModel& model = context_.model;
    model.editSettings([](AppSettings& s) { s.locale = builtInLocale; });
    model.saveSettings();
    failure_.reset();
    assets_.reset();
    check();
}

// Frames one step: icon on the left, heading over content on the right. The object name and the
// "done" property are what findStep() and stepDone() read later, so they must stay in agreement.
// The row takes ownership of content.
QWidget* OnboardingView::step(int number, const QString& title, bool done, QWidget* content) {
    auto* row = new QWidget;
    row->setObjectName("step" + QString::number(number));
    row->setProperty("done", done);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* icon = new QLabel;
    // Step 2 gives "2.circle" while open and the check mark once done.
    const QString symbol = done ? "checkmark.circle.fill" : QString::number(number) + ".circle";
    icon->setProperty("symbol", symbol);
    icon->setPixmap(Symbols::icon(symbol, done ? QColor(Qt::darkGreen)
                                               : palette().color(QPalette::PlaceholderText))
                        .pixmap(24, 24));
    // When the symbol yields no picture, a plain check mark or the step's number stands in.
    if (icon->pixmap().isNull())
        icon->setText(done ? "✓" : QString::number(number));
    icon->setFixedWidth(28);
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* heading = new QLabel(title);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);
    texts->addWidget(heading);
    texts->addWidget(content);
    line->addLayout(texts, 1);
    return row;
}

// Builds the complete new tree first and swaps it in at the end, so the old steps stay in place
// until their successor is ready. Since the widgets do not survive, anything that must persist
// between drawings belongs in the view's fields or the model.
void OnboardingView::rebuild() {
    AppModel& model = context_.model;
    auto* steps = new QWidget;
    auto* list = new QVBoxLayout(steps);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(18);

    // 1. Speech data.
    QWidget* speech;
    // The order of the cases matters: a running download hides any earlier answer, then come
    // installed, not yet known, and last a definite no, which alone offers the download.
    if (downloading_) {
        speech = new QWidget;
        auto* stack = new QVBoxLayout(speech);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        // The percentage is cut, not rounded: 0.999 shows 99, and 100 appears only when the
        // fraction reaches 1.
        stack->addWidget(callout("ダウンロードしています… " +
                                     QString::number(static_cast<int>(*downloading_ * 100)) +
                                     "%（" + SpeechLanguages::dataSizeText() + "）",
                                 true));
        stack->addWidget(progress(*downloading_));
    } else if (assets_ && *assets_) {
        speech = callout("入っています", true);
    } else if (!assets_) {
        speech = progress(std::nullopt);
    } else {
        auto* button = new QPushButton("ダウンロード");
        button->setObjectName("button");
        connect(button, &QPushButton::clicked, this, &OnboardingView::download);
        const QString language =
            QString::fromStdString(SpeechLanguages::label(model.settings().locale));
        QWidget* offer = rowOf(callout(language + "の音声認識のデータを入れます（初回だけ・" +
                                           SpeechLanguages::dataSizeText() + "）",
                                       false),
                               button);
        speech = new QWidget;
        auto* stack = new QVBoxLayout(speech);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        stack->addWidget(offer);
        if (failure_) {
            auto* reason = callout("⚠︎ " + *failure_, false);
            reason->setObjectName("failure");
            stack->addWidget(reason);
        }
        // Offline the download cannot help; the one language that needs none is said here, so
        // that a first run is not stuck at this step.
        if (model.settings().locale != builtInLocale) {
            const QString english = QString::fromStdString(SpeechLanguages::label(builtInLocale));
            auto* use = new QPushButton(english + "にする");
            use->setObjectName("useBuiltIn");
            connect(use, &QPushButton::clicked, this, &OnboardingView::useBuiltInLanguage);
            stack->addWidget(
                rowOf(callout(english + "の会話なら、ダウンロードせずに今すぐ文字にできます"
                                        "（言語はあとから設定の「文字起こし」で変えられます）",
                              true),
                      use));
        }
    }
    list->addWidget(
        step(1, "音声認識の言語データ", assets_.value_or(false) && !downloading_, speech));

    // 2. The language model for summaries.
    const auto unavailable =
        checks_.summarizerUnavailable ? checks_.summarizerUnavailable() : std::nullopt;
    list->addWidget(step(2, "手元の言語モデル（要約に使います）", !unavailable,
                         callout(unavailable ? QString::fromStdString(*unavailable) +
                                                   "。無くても文字起こしと検索は使えます"
                                             : QString("使えます"),
                                 true)));

    // 3. Whisper.
    const auto installed = model.whisperInstalledVariant();
    // Without a memory check the recommendation is asked for with 0 GB.
    const auto offered =
        EngineInfo::whisper().recommendedVariant(checks_.memoryGB ? checks_.memoryGB() : 0);
    QWidget* whisper;
    if (offered && !installed && model.downloading().contains(offered->id)) {
        whisper = progress(model.downloading().at(offered->id));
    } else if (offered && !installed) {
        auto* button = new QPushButton("ダウンロード");
        button->setObjectName("button");
        // The click comes after this function has returned, so the handler keeps its own copy of
        // the id and not a reference to the local variant.
        const std::string id = offered->id;
        connect(button, &QPushButton::clicked, this,
                [this, id] { context_.model.downloadWhisper(id); });
        whisper = rowOf(callout("システムの音声認識に加えて Whisper でも起こすと、"
                                "あとから見つかる言葉が増えます（約" +
                                    QString::number(offered->downloadMB) + "MB）",
                                false),
                        button);
        // A failed download is said beside the button that started it.
        if (const auto failure = context_.model.downloadFailure(id)) {
            auto* both = new QWidget;
            auto* column = new QVBoxLayout(both);
            column->setContentsMargins(0, 0, 0, 0);
            column->addWidget(whisper);
            QLabel* text =
                callout(QString::fromStdString("ダウンロードできませんでした: " + *failure), false);
            text->setObjectName("downloadFailure");
            // QLabel otherwise guesses from the content whether a text is markup; an error message
            // has to appear exactly as it is.
            text->setTextFormat(Qt::PlainText);
            setTextColor(*text, QColor(0xd7, 0x26, 0x1e));
            column->addWidget(text);
            whisper = both;
        }
    } else {
        whisper = callout("入っています", true);
    }
    list->addWidget(step(3, "Whisper（2本目のエンジン・任意）", installed.has_value(), whisper));

    // 4. Voice Memos.
    QWidget* memos;
    if (voiceMemos_ == FolderAccess::denied && context_.hooks.fullDiskAccessHint) {
        // The hook is called for every rebuild and its widget is deleted with the tree, so it has
        // to return a new widget each time.
        memos = context_.hooks.fullDiskAccessHint();
    } else if (voiceMemos_ == FolderAccess::missing) {
        memos =
            callout("ボイスメモのフォルダが決まっていません。電話の録音を写すフォルダを環境変数 "
                    "QUILLMERE_VOICE_MEMOS で指定すると、ここから取り込めます",
                    true);
    } else {
        auto* button = new QPushButton("取り込む");
        button->setObjectName("button");
        connect(button, &QPushButton::clicked, this, [this] {
            if (context_.hooks.importVoiceMemos)
                context_.hooks.importVoiceMemos(context_.model);
        });
        memos =
            rowOf(callout("ボイスメモの録音をまとめて取り込めます。あとからでも「ファイル」メニュー"
                          "から取り込めます",
                          false),
                  button);
    }
    // Step 4 has no finished state: it keeps its number whichever content was chosen above.
    list->addWidget(step(4, "ボイスメモの取り込み", false, memos));

    // 5. Disk encryption, only when it is known to be off.
    if (fileVault_ == false && context_.hooks.fileVaultHint)
        list->addWidget(step(5, "ディスクの暗号化", false, context_.hooks.fileVaultHint()));

    // Recordings that failed, typically imported before the speech data was in place.
    failures_ = nullptr;
    // With no failures the row is left out and failures_ stays null, as the former row goes away
    // with the old tree. The row is not a numbered step, so stepButton() does not find its button.
    if (const auto failed = model.failedCount(); failed > 0) {
        auto* button = new QPushButton("すべてやり直す");
        button->setObjectName("retryFailed");
        connect(button, &QPushButton::clicked, this, [this] { context_.model.retryFailed(); });
        failures_ = rowOf(callout("⚠︎ " + ProcessingBar::failedText(failed) +
                                      "。言語データを入れるか言語を切り替えたあとで、やり直せます",
                                  false),
                          button);
        failures_->setObjectName("failures");
        list->addWidget(failures_);
    }

    auto* note =
        callout("ほかの人の声を録るときは、録音していることを相手に伝え、同意を得てください。"
                "録音や録音の使い方の決まりは国や地域によって違います。",
                true);
    QFont small = note->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    note->setFont(small);
    list->addWidget(note);

    auto* last = new QHBoxLayout;
    last->addStretch(1);
    auto* start = new QPushButton("始める");
    start->setDefault(true);
    start->setAutoDefault(true);
    connect(start, &QPushButton::clicked, this, [this] {
        if (onDone_)
            onDone_();
    });
    last->addWidget(start);
    list->addLayout(last);

    // Later drawings take the place of the old tree in the column, below the title and
    // introduction; only the first one is appended.
    if (steps_) {
        column_->replaceWidget(steps_, steps);
        steps_->hide();  // gone at once, deleted once the event that rebuilt has returned
        steps_->deleteLater();
    } else {
        column_->addWidget(steps);
    }
    steps_ = steps;
    start_ = start;
    // The number and height of the steps may have changed, so the parent layout is told to ask for
    // the size hint again.
    updateGeometry();
}

QWidget* OnboardingView::findStep(int number) const {
    if (!steps_)
        return nullptr;
    // The search starts at steps_ and not at the view, because a replaced tree remains a child of
    // the view until its delayed deletion and holds steps of the same names.
    return steps_->findChild<QWidget*>("step" + QString::number(number));
}

QString OnboardingView::stepText(int number) const {
    QWidget* found = findStep(number);
    if (!found)
        return {};
    QStringList texts;
    // Labels without text are skipped, which leaves out a step icon drawn as a picture; an icon
    // that fell back to text is included.
    for (QWidget* child : found->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(child); label && !label->text().isEmpty())
            texts << label->text();
        else if (auto* button = qobject_cast<QPushButton*>(child))
            texts << button->text();
    }
    return texts.join("\n");
}

// A step that is not shown, such as step 5 while the encryption state is unknown, counts as not
// done.
bool OnboardingView::stepDone(int number) const {
    QWidget* found = findStep(number);
    return found && found->property("done").toBool();
}

// The name tells apart several buttons in one step: step 1 can hold both "button" and
// "useBuiltIn". Null when the step or the button is absent. The pointer is good only until the
// next rebuild replaces the tree.
QPushButton* OnboardingView::stepButton(int number, const QString& name) const {
    QWidget* found = findStep(number);
    return found ? found->findChild<QPushButton*>(name) : nullptr;
}

}  // namespace quillmere
