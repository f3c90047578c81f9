#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>
#include <vector>

#include "QuillmereCore/Speakers/SpeakerRecords.hpp"

class QAbstractButton;
class QPushButton;

namespace quillmere {

class AppModel;
class ElidedLabel;
class SymbolLabel;

/// One group of similar unnamed voices on the speaker settings page: its number, up to three
/// samples to listen to, naming it, or marking it as not to be named; under that how much and
/// where the voices speak.
class VoiceBundleRow : public QWidget {
    Q_OBJECT

public:
    /// `index` is the group's number on the page, from 1; `onName` opens the naming sheet.
    VoiceBundleRow(AppModel& model, int index, VoiceBundle bundle, std::function<void()> onName,
                   QWidget* parent = nullptr);

    /// "約3分・会話2件・最後 2025/04/01(火) 10:30".
    static QString summary(const VoiceBundle& bundle);
    /// The titles of the first four members joined by "・", followed by " ほか" when there are
    /// more members.
    static QString conversations(const VoiceBundle& bundle);

    int index() const { return index_; }
    const VoiceBundle& bundle() const { return bundle_; }

    // Parts, for tests.
    QLabel* numberLabel() const { return number_; }
    /// Present exactly when no sample can be played.
    SymbolLabel* noAudioLabel() const { return noAudio_; }
    const std::vector<QAbstractButton*>& sampleButtons() const { return samples_; }
    QPushButton* nameButton() const { return name_; }
    QPushButton* hideButton() const { return hide_; }
    QLabel* summaryLabel() const { return summary_; }
    ElidedLabel* conversationsLabel() const { return conversations_; }

private:
    void hideVoices();

    AppModel& model_;
    int index_;
    VoiceBundle bundle_;
    std::function<void()> onName_;

    QLabel* number_;
    SymbolLabel* noAudio_ = nullptr;
    std::vector<QAbstractButton*> samples_;
    QPushButton* name_;
    QPushButton* hide_;
    QLabel* summary_;
    ElidedLabel* conversations_;
};

}  // namespace quillmere
