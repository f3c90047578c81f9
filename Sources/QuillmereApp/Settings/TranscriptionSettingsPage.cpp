/*
 * Lets the user choose the speech language and install its recognition data, and shows the state
 * of both. Three optional members drive the display: whether the data is there, how far an
 * installation has come, and why the last one failed. Slow work runs through the background
 * service and posts its result to the main thread, where the members are set and the main section
 * is built again from them. The engines section lives outside that part, so it survives each
 * rebuild and is told about the data separately.
 */
#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Settings/EnginesSection.hpp"
#include "QuillmereApp/SpeechLanguages.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

const std::vector<std::pair<std::string, std::string>>& TranscriptionSettingsPage::languages() {
    return SpeechLanguages::all();
}

TranscriptionSettingsPage::TranscriptionSettingsPage(AppModel& model, QWidget* parent)
    : TranscriptionSettingsPage(model, SettingsServices(), parent) {}

TranscriptionSettingsPage::TranscriptionSettingsPage(AppModel& model, SettingsServices services,
                                                     QWidget* parent)
    : QWidget(parent), model_(model), services_(services.completed(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm;
    column->addWidget(form_);
    main_ = new QWidget;
    main_->setLayout(new QVBoxLayout);
    main_->layout()->setContentsMargins(0, 0, 0, 0);
    form_->addWidget(main_);
    // The page looks at the language data itself and tells the section.
    engines_ = new EnginesSection(model_, services_, nullptr, false);
    form_->addWidget(engines_);

    // Any settings change asks for the language model's availability again before redrawing, since
    // rebuild() only shows the stored answer.
    connect(&model_, &AppModel::settingsChanged, this, [this] {
        availability_ = services_.languageModel();
        rebuild();
    });
    availability_ = services_.languageModel();
    rebuild();
    // Until this answer arrives the data state is empty and the row shows a spinner.
    check();
    model_.refreshEngines();
}

// The language is copied before the work starts, so the background function does not read the
// model's settings from another thread.
void TranscriptionSettingsPage::check() {
    const std::string locale = model_.settings().locale;
    auto speech = services_.speech;
    QPointer<QObject> guard(this);
    services_.background([guard, speech, locale, this] {
        // A failed question counts as "not installed", which leaves the user with the download
        // button instead of an endless spinner.
        bool installed = false;
        try {
            installed = speech->assetsInstalled(locale);
        } catch (const std::exception&) {
        }
        postToMain(guard, [this, locale, installed] {
            assetsInstalled_ = installed;
            // What the engines can do follows the data.
            engines_->takeSystemSpeechData(locale, installed);
            rebuild();
        });
    });
}

void TranscriptionSettingsPage::download() {
    // 0.0 is a value, not "nothing": the optional now counts as a running installation at 0 %. The
    // rebuild below then replaces the button with the bar, so a second installation cannot be
    // started from it.
    downloading_ = 0.0;
    failure_.reset();
    rebuild();
    const std::string locale = model_.settings().locale;
    auto speech = services_.speech;
    QPointer<QObject> guard(this);
    services_.background([guard, speech, locale, this] {
        std::optional<QString> failure;
        try {
            // Progress reports are posted like the final result, because widgets may only be
            // touched on the main thread.
            speech->installAssets(locale, [guard, this](double fraction) {
                postToMain(guard, [this, fraction] {
                    // A late report after the end must not bring the bar back.
                    if (!downloading_)
                        return;
                    downloading_ = fraction;
                    rebuild();
                });
            });
        } catch (const std::exception& error) {
            failure = SpeechLanguages::installFailure(error);
        }
        // The failure is stored and the progress cleared before the rebuild, since the note shows
        // a failure only when nothing is running. The check afterwards asks the engine for the
        // real state instead of assuming it from the outcome.
        postToMain(guard, [this, failure] {
            if (failure)
                model_.browser().setNotice(failure->toStdString());
            failure_ = failure;
            downloading_.reset();
            rebuild();
            check();
        });
    });
}

// Throws away the section's widgets and makes them again from the members and the settings, so any
// change to those has to be followed by a call to this.
void TranscriptionSettingsPage::rebuild() {
    auto* layout = static_cast<QVBoxLayout*>(main_->layout());
    clearLayout(layout);
    auto* section = new FormSection;
    layout->addWidget(section);
    const AppSettings& settings = model_.settings();

    auto* picker = new QComboBox;
    picker->setObjectName("locale");
    picker->setAccessibleName("文字起こしの言語");
    // Stays -1 when the stored language is not in the list, which leaves the box without a
    // selection. Otherwise the count before adding is the item's index: a match on the third
    // language gives 2.
    int selected = -1;
    for (const auto& [label, tag] : languages()) {
        if (tag == settings.locale)
            selected = picker->count();
        picker->addItem(QString::fromStdString(label), QString::fromStdString(tag));
    }
    picker->setCurrentIndex(selected);
    section->addRow("文字起こしの言語", picker);
    // activated comes only from the user's choice, so the setCurrentIndex() above cannot save
    // anything. Choosing the same language again ends early and keeps a failure on screen.
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
        const std::string tag = picker->itemData(index).toString().toStdString();
        if (tag == model_.settings().locale)
            return;
        // The failure was the other language's.
        failure_.reset();
        model_.editSettings([&](AppSettings& s) { s.locale = tag; });
        model_.saveSettings();
        check();
    });

    QWidget* data = nullptr;
    // The order matters: a running installation hides what is known about the data. After it come
    // present, unknown and absent, and only absent offers the button. The test is for a value, so
    // 0.0 still shows the bar.
    if (downloading_) {
        data = fractionBar(*downloading_, 160);
    } else if (assetsInstalled_ == true) {
        data = okLabel("入っています");
    } else if (!assetsInstalled_) {
        data = smallSpinner();
    } else {
        auto* button = new QPushButton("ダウンロード");
        button->setObjectName("downloadSpeechData");
        connect(button, &QPushButton::clicked, this, [this] { download(); });
        data = button;
    }
    data->setProperty("row", "speechData");
    section->addRow("音声認識の言語データ", data);
    // The size before the download, the share while it runs and the reason when it failed, in
    // the page itself: the notice line may be hidden behind this window.
    QLabel* note = nullptr;
    // A failure comes before the size text but not before progress. The percentage is cut, not
    // rounded: 0.426 shows 42. While the state is unknown, or once the data is present, there is
    // no note.
    if (failure_ && !downloading_)
        note = warningText(*failure_);
    else if (downloading_)
        note = captionText("ダウンロードしています… " +
                           QString::number(static_cast<int>(*downloading_ * 100)) + "%（" +
                           SpeechLanguages::dataSizeText() + "）");
    else if (assetsInstalled_ == false)
        note = captionText(QString::fromStdString(SpeechLanguages::label(settings.locale)) +
                           "の音声認識に使うデータです（初回だけ・" +
                           SpeechLanguages::dataSizeText() + "）");
    if (note) {
        note->setObjectName("speechDataNote");
        note->setWordWrap(true);
        section->addWidget(note);
    }

    QCheckBox* summaries =
        switchBox("文字にしたあと、題名と要約を自動で作る", settings.autoSummary);
    summaries->setObjectName("autoSummary");
    section->addWidget(summaries);
    connect(summaries, &QCheckBox::clicked, this, [this](bool on) {
        // Nothing is stored when the box already agrees with the settings.
        if (on == model_.settings().autoSummary)
            return;
        model_.editSettings([&](AppSettings& s) { s.autoSummary = on; });
        model_.saveSettings();
    });

    // When the model cannot be used, its reason takes the place of the plain "usable" text.
    QWidget* language = availability_.available
                            ? okLabel("使えます")
                            : secondaryLabel(QString::fromStdString(availability_.reason));
    language->setProperty("row", "languageModel");
    section->addRow("手元の言語モデル", language);
}

}  // namespace quillmere
