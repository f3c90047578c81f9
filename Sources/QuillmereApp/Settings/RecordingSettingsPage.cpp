/*
 * Draws the recording controls from the model's local recording and keeps no copy of its state.
 * Clicks go to the recording; its change signals, connected in the constructor, lead back to
 * rebuild(), which clears the form and builds every row again from the current values. With no
 * recording the form stays empty. Warnings come from micWarning() and from the recording's two
 * error texts, and the links in the page's services decide whether a button or a written hint
 * follows.
 */
#include "QuillmereApp/Settings/RecordingSettingsPage.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// U+FE0E after the warning sign asks for its plain text form; without it a font may draw a
// coloured emoji. The literal is UTF-16, so it joins a QString without decoding.
const QString warningPrefix = QStringLiteral(u"\u26A0\uFE0E ");
constexpr const char* microphoneAnchor = "Privacy_Microphone";
constexpr const char* systemSoundAnchor = "Privacy_ScreenCapture";

}  // namespace

// Null means there is nothing to warn about, and rebuild() then leaves out the whole warning
// block. `problem` counts only together with `denied`; the text for silence is fixed.
const char* RecordingSettingsPage::micWarning(bool denied, bool silent, MicProblem problem) {
    if (denied)
        return micProblemText(problem);
    if (silent)
        return "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）";
    return nullptr;
}

RecordingSettingsPage::RecordingSettingsPage(AppModel& model, QWidget* parent)
    : RecordingSettingsPage(model, SettingsServices(), parent) {}

RecordingSettingsPage::RecordingSettingsPage(AppModel& model, SettingsServices services,
                                             QWidget* parent)
    : QWidget(parent), model_(model), services_(services.completed(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm;
    column->addWidget(form_);
    if (LocalRecording* recording = model_.recording().get()) {
        // The braced list gives `signal` one type, so each signal named here must have the same
        // signature. One with other parameters needs a connect() of its own.
        for (auto signal :
             {&LocalRecording::stateChanged, &LocalRecording::micDeniedChanged,
              &LocalRecording::micSilentChanged, &LocalRecording::recordErrorChanged,
              &LocalRecording::includeSystemAudioChanged, &LocalRecording::systemAudioErrorChanged})
            connect(recording, signal, this, [this] { rebuild(); });
    }
    rebuild();
}

void RecordingSettingsPage::rebuild() {
    form_->clear();
    LocalRecording* recording = model_.recording().get();
    if (!recording)
        return;

    FormSection* local = form_->addSection();
    // Each state other than `recording` draws the switch off, so a press in such a state arrives
    // as true and asks to start.
    QCheckBox* on = switchBox("このコンピュータでも録音する",
                              recording->state() == LocalRecording::State::recording);
    on->setObjectName("recordHere");
    local->addWidget(on);
    // `clicked` reports a press, not a setChecked(), so drawing the state cannot start or pause a
    // recording.
    connect(on, &QCheckBox::clicked, this, [this](bool value) {
        LocalRecording* r = model_.recording().get();
        // The switch shows the recording's state, not the click: it turns on once recording
        // has started (after consent), and stays off when it did not.
        if (value)
            r->askConsentAndStart();
        else
            r->pause();
        // A press that leaves the recording as it was may bring no signal. Without this redraw the
        // switch would then stay where the click put it.
        rebuild();
    });
    QLabel* source = plainLabel(QString::fromStdString(recording->source()));
    source->setObjectName("sourceName");
    source->setTextInteractionFlags(Qt::TextSelectableByMouse);
    local->addRow("録音元の名前", source);

    if (const char* warning =
            micWarning(recording->micDenied(), recording->micSilent(), recording->micProblem())) {
        QLabel* text = warningText(warningPrefix + QString::fromUtf8(warning));
        text->setObjectName("micWarning");
        // Stays null when the settings cannot be opened. That one value then picks between the
        // warning with a button beside it and the bare warning with a hint below, so the two never
        // appear together.
        QWidget* button = nullptr;
        if (services_.links.canOpen(microphoneAnchor)) {
            auto* open = new QPushButton("マイクの設定を開く…");
            open->setObjectName("openMicrophoneSettings");
            connect(open, &QPushButton::clicked, this,
                    [this] { services_.links.open(microphoneAnchor); });
            button = open;
        }
        local->addWidget(button ? hRow({text, nullptr, button}) : text);
        if (!button) {
            QLabel* hint = captionText(qs(SystemSettingsLinks::installText(microphoneAnchor)));
            hint->setObjectName("microphoneSettingsHint");
            local->addWidget(hint);
        }
    }
    // Independent of the microphone warning above: both can be on the page at once.
    if (const auto& error = recording->recordError()) {
        QLabel* text = warningText(warningPrefix + QString::fromStdString(*error));
        text->setObjectName("recordError");
        local->addWidget(text);
    }
    local->setFooter(
        "マイクの音を録り続け、2分ずつこのコンピュータの中で文字にします（音声は外に送りませ"
        "ん）。無音が2分続いたところで会話に区切ります。同じコンピュータに Quillmere Recorder "
        "も入れている場合は、どちらか一方だけで録ってください（同じ音が二重に入ります）");

    FormSection* system = form_->addSection();
    QCheckBox* other = switchBox("相手の声も録る（オンライン会議など、このコンピュータから出る音）",
                                 recording->includeSystemAudio());
    other->setObjectName("systemAudio");
    system->addWidget(other);
    // No rebuild() here, unlike the recording switch: the redraw is left to the system audio
    // signals connected in the constructor.
    connect(other, &QCheckBox::clicked, this,
            [this](bool value) { model_.recording()->setSystemAudio(value); });
    // Shown whether the switch is on or off, so an error that turned the sound off again can still
    // be read. The help below appears only while it is on.
    if (const auto& error = recording->systemAudioError()) {
        QLabel* text = warningText(warningPrefix + QString::fromStdString(*error));
        text->setObjectName("systemAudioError");
        system->addWidget(text);
    }
    if (recording->includeSystemAudio()) {
        if (services_.links.canOpen(systemSoundAnchor)) {
            auto* open = new QPushButton("相手の音が入らないとき: サウンドの設定を開く…");
            open->setObjectName("openSystemSoundSettings");
            connect(open, &QPushButton::clicked, this,
                    [this] { services_.links.open(systemSoundAnchor); });
            system->addWidget(hRow({open, nullptr}));
        } else {
            QLabel* hint = captionText("相手の音が入らないときは、サウンドの設定で出力先を確かめて"
                                       "ください");
            hint->setObjectName("systemSoundHint");
            system->addWidget(hint);
        }
    }
    system->setFooter("オンライン会議の相手の声など、このコンピュータのスピーカーやイヤホンに流れ"
                      "ている音も一緒に録ります");
}

}  // namespace quillmere
