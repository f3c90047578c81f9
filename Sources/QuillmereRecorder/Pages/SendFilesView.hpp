#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereUI/Desktop/FileChooser.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

struct RecorderContext;
class ElidedLabel;

/// The drop target of the send-files page: a dashed rounded outline with the drop hint. It takes
/// drags of file addresses, lights its outline while one hovers over it and hands every dropped
/// file, in order, to `onDrop`.
class FileDropZone : public QWidget {
public:
    static constexpr int height = 110;

    explicit FileDropZone(std::function<void(std::vector<std::filesystem::path>)> onDrop,
                          QWidget* parent = nullptr);
    /// True while an accepted drag hovers over the zone.
    bool targeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool on);

    std::function<void(std::vector<std::filesystem::path>)> onDrop_;
    bool targeted_ = false;
};

/// The recorder's page for sending audio recorded elsewhere: files and folders dropped or
/// chosen, the device name the library lists them under, a watched folder whose new audio goes
/// out by itself, and the files handed over since start with their states. The page converts,
/// queues and watches nothing: it passes the choices to the model and shows what the model
/// keeps. While it is shown it asks the model for a fresh status at once and every 5 seconds.
class SendFilesView : public QWidget {
public:
    /// Runs `work` on the main thread after `seconds`.
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;
    static constexpr double refreshInterval = 5;

    static constexpr const char* chooseMessage =
        "Quillmere に送る音声ファイル（またはフォルダ）を選んでください";
    static constexpr const char* watchFolderMessage =
        "見張るフォルダを選んでください（入った音声ファイルを自動で Quillmere に送ります）";

    /// `chooser` and `scheduler` left empty get the Qt file dialogs and a single-shot timer.
    explicit SendFilesView(RecorderContext& context, QWidget* parent = nullptr,
                           FileChooser chooser = {}, Scheduler scheduler = {});

    /// The watched-folder line: "見張って送った: 3件（最後 14:05）"; nothing between "最後 " and
    /// "）" without a date.
    static QString watchSentText(std::int64_t count, const std::optional<Date>& last, Date now);
    /// The outbox line of the sent files, empty when nothing waits (or there is no status).
    static QString pendingText(const std::optional<Sender::Status>& status);
    /// One line of the library's word on a sent file it did not take in.
    struct NotTakenLine {
        QString text;  // `RecorderModel::notTakenText`
        /// Refused (the file is lost to the library), not a duplicate of a recording it has.
        bool refused = false;
        bool operator==(const NotTakenLine&) const = default;
    };
    /// The library's word on sent files it did not take in, one line for each file and word,
    /// newest first; none without a status.
    static std::vector<NotTakenLine> notTakenLines(const std::optional<Sender::Status>& status);
    /// The lines of the model's `notice` that `lines` do not already say, in their order.
    static QString noticeBeside(const QString& notice, const std::vector<NotTakenLine>& lines);
    /// A path with the user's home folder written as "~".
    static QString homeAbbreviated(const QString& path);

    bool targeted() const;
    const QString& device() const { return device_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void choose();
    void chooseWatchFolder();
    void updateWatchFolder();
    void updateJobs();
    void updateNotice();
    void refreshLoop(std::uint64_t generation);

    RecorderContext& context_;
    FileChooser chooser_;
    Scheduler scheduler_;
    /// Raised at every show and hide: a refresh scheduled under an older number is dropped.
    std::uint64_t shown_ = 0;
    QString device_;

    FileDropZone* dropZone_ = nullptr;
    ElidedLabel* folderPath_ = nullptr;
    QLabel* noFolder_ = nullptr;
    QPushButton* stopWatching_ = nullptr;
    QLabel* watchSent_ = nullptr;
    QLabel* watchError_ = nullptr;
    QLineEdit* deviceField_ = nullptr;
    QLabel* pending_ = nullptr;
    QLabel* noJobs_ = nullptr;
    QVBoxLayout* notTakenRows_ = nullptr;
    QVBoxLayout* jobRows_ = nullptr;
    QLabel* notice_ = nullptr;
};

}  // namespace quillmere
