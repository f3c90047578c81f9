#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "QuillmereApp/ShellContext.hpp"

class QPushButton;
class QVBoxLayout;

namespace quillmere {

class AppModel;

/// The first-run guide: numbered steps for what the library needs on this computer (speech data,
/// with its download's progress and failure, the language model for summaries, the optional
/// Whisper model, an import of Voice Memos and, when the disk is known to be unencrypted, a hint
/// to encrypt it), the recordings that failed with the way to try them again, a note on consent
/// and the start button. Nothing is mandatory: the start button always works.
class OnboardingView : public QWidget {
    Q_OBJECT

public:
    /// What the guide asks of the system; `standard` gives this system's own.
    struct Checks {
        std::function<bool(const std::string& locale)> assetsInstalled;
        /// Installs the speech data, reporting fractions from any thread; throws on failure.
        std::function<void(const std::string& locale, const std::function<void(double)>&)>
            installAssets;
        /// Why the language model cannot be used; none when it can.
        std::function<std::optional<std::string>()> summarizerUnavailable;
        std::function<int()> memoryGB;
        /// Runs slow checks away from the main thread.
        std::function<void(std::function<void()>)> background;

        static Checks standard(AppModel& model);
    };

    OnboardingView(ShellContext& context, std::function<void()> onDone,
                   std::optional<Checks> checks = std::nullopt, QWidget* parent = nullptr);

    /// Every text of step `number` (title and content), joined by line breaks; empty when the
    /// step is absent.
    QString stepText(int number) const;
    bool stepDone(int number) const;
    /// The button of step `number`, when it shows one; by its object name for a step with more
    /// than one ("useBuiltIn" beside the speech data's "button").
    QPushButton* stepButton(int number, const QString& name = QStringLiteral("button")) const;
    QPushButton* startButton() const { return start_; }
    /// The line on recordings whose processing failed, with its button "すべてやり直す"; null
    /// while none failed.
    QWidget* failures() const { return failures_; }

    /// Runs the checks made each time the view is shown.
    void check();

    /// As tall as its wrapped texts at the view's fixed width, so that the sheet around it grows
    /// with them instead of squeezing them.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void download();
    /// Switches the speech language to the one that needs no download and checks again.
    void useBuiltInLanguage();
    void recheckOnReturn();
    QWidget* step(int number, const QString& title, bool done, QWidget* content);
    QWidget* findStep(int number) const;

    ShellContext& context_;
    std::function<void()> onDone_;
    Checks checks_;
    std::optional<bool> assets_;
    std::optional<double> downloading_;
    /// Why the last download failed, until the next one starts.
    std::optional<QString> failure_;
    std::optional<FolderAccess> voiceMemos_;
    std::optional<bool> fileVault_;
    QVBoxLayout* column_;
    QWidget* steps_ = nullptr;
    QPushButton* start_ = nullptr;
    QWidget* failures_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmere
