/*
 * Fills the recording page from the recorder model. The constructor makes one form and ties ten
 * change signals of the model to a single slot, which empties the form and builds its sections
 * again from top to bottom. Clicks travel the other way: a button or switch calls an operation of
 * the model or a hook of the context, and the page changes when the model signals. Since rows are
 * rebuilt rather than updated, no row widget is kept in a member, and a new field needs its signal
 * in the constructor's list as well as its row.
 */
#include "QuillmereRecorder/Pages/RecordingView.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "QuillmereRecorder/Shell/DestinationText.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// Each anchor serves the question whether the settings page can be opened, the opening itself and
// the text on what to install, so the three speak of the same page.
constexpr const char* microphoneAnchor = "Privacy_Microphone";
constexpr const char* systemSoundAnchor = "Privacy_ScreenCapture";

QColor recordingColor() { return QColor(0xD7, 0x26, 0x1E); }

QLabel* warningLine(const QString& message, const char* name) {
    QLabel* text = warningText(RecordingView::warningPrefix + message);
    text->setObjectName(name);
    return text;
}

// Gives the library's name with its link state in full-width brackets, or a fixed text while the
// status names no library.
std::string destinationText(const Sender::Status& status) {
    if (!status.library)
        return "まだありません";
    return status.library->name + "（" + destinationWord(status) + "）";
}

// Files are part of the count, not added to it: 5 pending with 2 files reads "5件（うちファイル 2件）", and
// with no files just "5件".
std::string pendingText(const Sender::Status& status) {
    std::string text = std::to_string(status.pending) + "件";
    if (status.pendingFiles >= 1)
        text += "（うちファイル " + std::to_string(status.pendingFiles) + "件）";
    return text;
}

QLabel* valueLabel(const std::string& text, const char* name) {
    QLabel* label = plainLabel(qs(text));
    label->setObjectName(name);
    return label;
}

}  // namespace

// U+FE0E asks for the text form of the sign instead of the colour emoji, so it is drawn like the
// words after it.
const QString RecordingView::warningPrefix = QStringLiteral(u"\u26A0\uFE0E ");

RecordingView::RecordingView(RecorderContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm;
    column->addWidget(form_);
    RecorderModel& model = context_.model;
    // The braced list compiles only while these signals share one signature, because the loop
    // deduces a single type for them; a signal with other parameters needs its own connect.
    // Passing `this` as the context ends the connections with the page.
    for (auto signal :
         {&RecorderModel::stateChanged, &RecorderModel::consentGivenChanged,
          &RecorderModel::micDeniedChanged, &RecorderModel::micSilentChanged,
          &RecorderModel::recordErrorChanged, &RecorderModel::includeSystemAudioChanged,
          &RecorderModel::systemAudioErrorChanged, &RecorderModel::statusChanged,
          &RecorderModel::launchAtLoginChanged, &RecorderModel::noticeChanged})
        connect(&model, signal, this, [this] { rebuild(); });
    // Signals tell only of changes, so the first contents have to be built here.
    rebuild();
}

void RecordingView::rebuild() {
    form_->clear();
    RecorderModel& model = context_.model;

    FormSection* recording = form_->addSection("録音");
    // Each case must set this pointer, as it is used right after the switch; a further state needs
    // a case of its own.
    QWidget* state = nullptr;
    switch (model.state()) {
    case RecorderModel::State::recording:
        state = symbolLabel("record.circle", "録音中", recordingColor());
        break;
    case RecorderModel::State::paused:
        state = plainLabel("一時停止中");
        break;
    case RecorderModel::State::stopped:
        // Before consent the text says that nothing has been recorded yet; afterwards it says only
        // that no recording is running.
        state = plainLabel(model.consentGiven() ? "録音していません" : "まだ録音していません");
        break;
    }
    state->setObjectName("state");
    recording->addRow("いまの状態", state);

    QPushButton* control = nullptr;
    // Consent is asked before the state: while it is missing, the button leads to the welcome
    // window and cannot start a recording.
    if (!model.consentGiven()) {
        control = new QPushButton("はじめに（録音の前に読んでください）…");
        connect(control, &QPushButton::clicked, this, [this] {
            // Both hooks are optional and tested separately, so the window still opens when only
            // the other one is unset.
            if (context_.openWindow)
                context_.openWindow("welcome");
            if (context_.activate)
                context_.activate();
        });
    } else if (model.state() == RecorderModel::State::recording) {
        control = new QPushButton("一時停止");
        connect(control, &QPushButton::clicked, this, [this] { context_.model.pause(); });
    } else {
        // Resuming and starting are the same call to the model; only the label tells the two
        // states apart.
        control = new QPushButton(model.state() == RecorderModel::State::paused ? "録音を再開"
                                                                                : "録音を始める");
        connect(control, &QPushButton::clicked, this, [this] { context_.model.startRecording(); });
    }
    control->setObjectName("recordControl");
    recording->addWidget(hRow({control, nullptr}));

    // One microphone warning at most: denial goes before silence, so when both are reported only
    // the denial is shown. A null pointer stands for no warning and adds no row.
    const char* micWarning = model.micDenied() ? micProblemText(model.micProblem())
                             : model.micSilent() ? "マイクの音が入っていません（消音か、別のマイ"
                                                   "クが選ばれているかもしれません）"
                                                 : nullptr;
    if (micWarning) {
        const auto& environment = context_.model.environment();
        // An unset check counts as yes. Only a check that is set and answers false replaces the
        // button with the hint.
        if (!environment.canOpenPrivacy || environment.canOpenPrivacy(microphoneAnchor)) {
            auto* open = new QPushButton("マイクの設定を開く…");
            open->setObjectName("openMicrophoneSettings");
            connect(open, &QPushButton::clicked, this,
                    [this] { context_.model.environment().openPrivacy(microphoneAnchor); });
            recording->addWidget(hRow({warningLine(qs(micWarning), "micWarning"), nullptr, open}));
        } else {
            // A button with nothing to open would do nothing: say what to install instead.
            recording->addWidget(warningLine(qs(micWarning), "micWarning"));
            QLabel* hint = captionText(qs(SystemSettingsLinks::installText(microphoneAnchor)));
            hint->setObjectName("microphoneSettingsHint");
            recording->addWidget(hint);
        }
    }
    if (const auto& error = model.recordError())
        recording->addWidget(warningLine(qs(*error), "recordError"));

    FormSection* system = form_->addSection();
    QCheckBox* other = switchBox("相手の声も録る（オンライン会議など、このコンピュータから出る音）",
                                 model.includeSystemAudio());
    other->setObjectName("systemAudio");
    system->addWidget(other);
    // `clicked` comes from the user alone; `setChecked` does not emit it, so putting the switch
    // back does not run this handler again. With `toggled` it would.
    connect(other, &QCheckBox::clicked, this, [this, other](bool on) {
        context_.model.setSystemAudio(on);
        // The switch shows the model, whatever the click asked for.
        other->setChecked(context_.model.includeSystemAudio());
    });
    if (const auto& error = model.systemAudioError())
        system->addWidget(warningLine(qs(*error), "systemAudioError"));
    // Offered whenever the computer's sound is included, not only on an error: sound that fails to
    // arrive need not have been reported as one.
    if (model.includeSystemAudio()) {
        const auto& environment = context_.model.environment();
        if (!environment.canOpenPrivacy || environment.canOpenPrivacy(systemSoundAnchor)) {
            auto* open = new QPushButton("相手の音が入らないとき: サウンドの設定を開く…");
            open->setObjectName("openSystemSoundSettings");
            connect(open, &QPushButton::clicked, this,
                    [this] { context_.model.environment().openPrivacy(systemSoundAnchor); });
            system->addWidget(hRow({open, nullptr}));
        } else {
            QLabel* hint = captionText(qs(SystemSettingsLinks::installText(systemSoundAnchor)));
            hint->setObjectName("systemSoundSettingsHint");
            system->addWidget(hint);
        }
    }
    system->setFooter("オンライン会議の相手の声など、このコンピュータのスピーカーやイヤホンに流れ"
                      "ている音も一緒に録ります");

    FormSection* sending = form_->addSection("送り");
    sending->setObjectName("sendingSection");
    if (const auto& status = model.status()) {
        sending->addRow("送り先", valueLabel(destinationText(*status), "destination"));
        sending->addRow("送り待ち", valueLabel(pendingText(*status), "pending"));
        // The time is worded against the model's clock at the moment of the rebuild. Passing time
        // alone does not renew it; the next signal does.
        const std::string sent = status->lastSentAt
                                     ? shortLabel(*status->lastSentAt, model.environment().clock())
                                     : std::string("まだ");
        sending->addRow("最後に送った時刻", valueLabel(sent, "lastSent"));
        if (status->sendError)
            sending->addWidget(warningLine(qs(*status->sendError), "sendError"));
    } else if (auto* plate = sending->findChild<QFrame*>("sectionPlate")) {
        // Until the first send cycle the section is its header alone, not an empty plate.
        plate->hide();
    }

    FormSection* login = form_->addSection();
    QCheckBox* atLogin = switchBox("ログイン時に起動", model.launchAtLogin());
    atLogin->setObjectName("launchAtLogin");
    login->addWidget(atLogin);
    // Uses `clicked` for the same reason as the switch above: correcting the box must not ask the
    // model for another change.
    connect(atLogin, &QCheckBox::clicked, this, [this, atLogin](bool on) {
        context_.model.setLaunchAtLogin(on);
        // What the system reports, also when the change failed and the model's value stayed.
        atLogin->setChecked(context_.model.launchAtLogin());
    });

    // The notice stands below the sections as a line of its own and takes no room while the model
    // has none.
    if (const auto& notice = model.notice()) {
        QLabel* text = secondaryLabel(qs(*notice));
        text->setObjectName("notice");
        text->setWordWrap(true);
        text->setContentsMargins(4, 0, 4, 0);
        form_->addWidget(text);
    }
}

}  // namespace quillmere
