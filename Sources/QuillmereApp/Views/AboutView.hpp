#pragma once

#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereSupport/AppInfo.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

/// The notice of one component the application uses.
struct ThirdPartyNotice {
    std::string name;
    std::string version;
    std::string url;
    std::string license;
    std::string text;
    bool operator==(const ThirdPartyNotice&) const = default;
};

/// The About window: icon, name, version, what the application does, the optional feedback
/// button and the components used (one expandable row per notice of the installed notices file,
/// then the two models that are downloaded instead of shipped). 540 × 580 points.
class AboutView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 540;
    static constexpr int height = 580;

    /// `info`: the application's information file; `notices`: the notices file (none: there is
    /// none); `feedbackLink`: where the feedback button leads (none: no button).
    AboutView(AppInfo info, std::optional<std::filesystem::path> notices,
              std::optional<std::string> feedbackLink, QWidget* parent = nullptr);
    /// This installation's own.
    explicit AboutView(QWidget* parent = nullptr);

    /// The notices of a file's text: a JSON array of objects whose five keys are all texts;
    /// anything else (one bad element included) gives none.
    static std::vector<ThirdPartyNotice> decodeNotices(std::string_view text);
    /// Where the notices file of this installation lies, beside the information file.
    static std::filesystem::path installedNotices();

    /// "版 " and the version text.
    QString versionLine() const;
    const std::vector<ThirdPartyNotice>& notices() const { return notices_; }
    /// The feedback button, or null.
    QPushButton* feedbackButton() const { return feedback_; }
    /// The hint shown while there are no notices, or null.
    QLabel* emptyHint() const { return hint_; }
    /// Reads the notices file again.
    void load();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildList();

    AppInfo info_;
    std::optional<std::filesystem::path> noticesFile_;
    std::vector<ThirdPartyNotice> notices_;
    QLabel* version_;
    QPushButton* feedback_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* list_;
    QVBoxLayout* rows_;
};

}  // namespace quillmere
