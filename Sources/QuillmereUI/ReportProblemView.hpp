#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "QuillmereSupport/ProblemReporter.hpp"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace quillmere {

/// The form in which the user writes a problem report or a feature request, sees exactly what will
/// be sent, and sends it through the problem reporter. In mode `problem` it offers to include the
/// newest crash or hang record with the application's state; in mode `feature` it sends only what
/// the user wrote. Everything runs on the main thread; the request runs on a worker thread.
class ReportProblemView : public QWidget {
    Q_OBJECT

public:
    enum class Mode { problem, feature };
    using StateFunction = std::function<std::map<std::string, std::string>()>;

    /// `reporter` must outlive every send this view starts (the applications keep theirs for the
    /// life of the process).
    ReportProblemView(ProblemReporter& reporter, Mode mode, StateFunction state,
                      QWidget* parent = nullptr);
    ~ReportProblemView() override;

    /// The record the form offers to include: the newest pending one, in mode `problem` only.
    std::optional<ProblemReporter::Pending> crash() const;
    /// The report that the send button would send now.
    Json report() const;
    /// Whether the send button can be pressed now.
    bool canSend() const;

    bool isSending() const { return sending_; }
    const std::optional<std::string>& sentID() const { return sentID_; }
    const std::optional<std::string>& error() const { return error_; }

    /// The record's time as the label shows it: "M月d日 H:mm" in the current time zone.
    static QString when(Date at);

signals:
    /// A send finished (successfully or not) and the form shows its outcome.
    void sendFinished();

private:
    void send();
    void refresh();
    void refreshRecord();
    void refreshPreview();
    void finishSend(std::optional<std::string> id, std::optional<std::string> failure,
                    std::optional<ProblemReporter::Pending> included);

    ProblemReporter& reporter_;
    Mode mode_;
    StateFunction state_;
    bool sending_ = false;
    std::optional<std::string> sentID_;
    std::optional<std::string> error_;

    QGroupBox* recordSection_ = nullptr;
    QCheckBox* includeDiagnostics_ = nullptr;
    QPushButton* discardRecord_ = nullptr;
    QPlainTextEdit* comment_ = nullptr;
    QLineEdit* contact_ = nullptr;
    QToolButton* showContent_ = nullptr;
    QPlainTextEdit* content_ = nullptr;
    QLabel* destination_ = nullptr;
    QLabel* sent_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmere
