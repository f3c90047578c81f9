#pragma once

#include <QWidget>

#include <string>

class QAbstractButton;
class QCheckBox;
class QLabel;

namespace quillmere {

class AppModel;
class ElidedLabel;

/// The explanation shown when the voice-memo folder cannot be read: why, and what to do about
/// it on this system (name a folder, create it, or give the program the right to read it).
class VoiceMemosHint : public QWidget {
public:
    explicit VoiceMemosHint(AppModel& model, QWidget* parent = nullptr);
    /// Reads the folder again and shows what is wrong with it now.
    void refresh();
    QLabel* title() const { return title_; }
    QLabel* explanation() const { return explanation_; }

private:
    AppModel& model_;
    QLabel* title_;
    QLabel* explanation_;
};

/// The importing page of the settings window: the automatic voice-memo import (every five
/// minutes) and the watched folder. It keeps no copy of the settings: every change edits the
/// model's settings and saves them at once, which also starts or stops the import loop and the
/// folder watcher.
class ImportingSettingsPage : public QWidget {
public:
    explicit ImportingSettingsPage(AppModel& model, QWidget* parent = nullptr);

    QCheckBox* autoVoiceMemosSwitch() const { return autoSwitch_; }
    ElidedLabel* voiceMemosFolderLabel() const { return voiceMemosFolder_; }
    VoiceMemosHint* hint() const { return hint_; }
    ElidedLabel* folderLabel() const { return folder_; }
    QAbstractButton* chooseFolderButton() const { return chooseFolder_; }
    QAbstractButton* stopWatchingButton() const { return stopWatching_; }

    /// The path with the home folder written as "~".
    static std::string abbreviatingHome(const std::string& path, const std::string& home);

private:
    void refresh();

    AppModel& model_;
    QCheckBox* autoSwitch_;
    ElidedLabel* voiceMemosFolder_;
    VoiceMemosHint* hint_;
    ElidedLabel* folder_;
    QAbstractButton* chooseFolder_;
    QAbstractButton* stopWatching_;
};

}  // namespace quillmere
