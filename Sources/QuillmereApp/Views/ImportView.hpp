#pragma once

#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Recording.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QListWidget;

namespace quillmere {

class AppModel;
class ElidedLabel;
class NoticeBanner;

/// What the status column of one row of the import list shows.
struct ImportStatus {
    enum class Kind {
        /// The button "やり直す".
        retry,
        /// The running stage's text over a progress bar.
        running,
        /// A waiting text in the secondary colour.
        waiting,
        /// "完了" with a green check mark.
        done,
    };
    Kind kind = Kind::waiting;
    std::string text;
    /// Only while running: the share done, absent while the stage reports none.
    std::optional<double> fraction;
    bool operator==(const ImportStatus&) const = default;

    /// A failure wins over everything, then a running stage, then the stage the recording
    /// waits for.
    static ImportStatus of(const Recording& recording,
                           const std::map<std::int64_t, JobProgress>& progress);
};

/// The drop target of the import window: a dashed rounded frame that lights up in the accent
/// colour while files hover over it, and hands the dropped files and folders on.
class DropZone : public QWidget {
public:
    explicit DropZone(std::function<void(std::vector<std::filesystem::path>)> onDrop,
                      QWidget* parent = nullptr);
    bool targeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool value);
    std::function<void(std::vector<std::filesystem::path>)> onDrop_;
    bool targeted_ = false;
};

/// The content of the import window ("取り込み"): a drop zone, buttons to choose files and to
/// import the voice memos now, the switch of the automatic voice-memo import, the watched
/// folder, and the most recent recordings with their processing state. Everything it shows is
/// read from the model and follows the model's changes; every action goes to the model.
class ImportView : public QWidget {
public:
    static constexpr int minimumWidth = 560;
    static constexpr int minimumHeight = 420;

    explicit ImportView(AppModel& model, QWidget* parent = nullptr);

    /// What a drop of these files and folders does: imports their audio files when the library
    /// is open, or says that none was found.
    void drop(const std::vector<std::filesystem::path>& urls);
    /// Asks for the folder to watch and stores it; a cancelled panel changes nothing.
    void chooseWatchFolder();

    DropZone* dropZone() const { return dropZone_; }
    QAbstractButton* chooseFilesButton() const { return chooseFiles_; }
    QAbstractButton* voiceMemosButton() const { return voiceMemos_; }
    QCheckBox* autoVoiceMemosSwitch() const { return autoSwitch_; }
    ElidedLabel* folderLabel() const { return folder_; }
    QAbstractButton* chooseFolderButton() const { return chooseFolder_; }
    QAbstractButton* stopWatchingButton() const { return stopWatching_; }
    QListWidget* jobList() const { return jobs_; }
    QLabel* emptyListLabel() const { return emptyList_; }
    NoticeBanner* notice() const { return notice_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showSettings();
    void showJobs();
    void showRefused();
    QWidget* makeRow(const Recording& recording);
    QWidget* makeStatus(const Recording& recording);
    void placeOverlays();

    AppModel& model_;
    DropZone* dropZone_;
    QAbstractButton* chooseFiles_;
    QAbstractButton* voiceMemos_;
    QCheckBox* autoSwitch_;
    ElidedLabel* folder_;
    QAbstractButton* chooseFolder_;
    QAbstractButton* stopWatching_;
    QListWidget* jobs_;
    QLabel* emptyList_;
    /// The files the user's imports refused, with their reasons, until dismissed.
    QWidget* refused_ = nullptr;
    QListWidget* refusedList_ = nullptr;
    NoticeBanner* notice_;
};

}  // namespace quillmere
