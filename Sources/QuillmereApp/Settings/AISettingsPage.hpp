#pragma once

#include <QWidget>

#include <filesystem>
#include <string>
#include <vector>

#include "QuillmereApp/Settings/SettingsServices.hpp"
#include "QuillmereCore/Store/AccessLog.hpp"

namespace quillmere {

class AppModel;
class SettingsForm;

/// The AI access page: whether the command-line tool for AI clients may read the library, over
/// which period and sources; the texts that register the tool with AI clients, each with a copy
/// button; and the reads the tool recorded. The log is read once each time the page is made.
class AISettingsPage : public QWidget {
    Q_OBJECT

public:
    /// Entries read from the log, and rows shown.
    static constexpr std::int64_t logLimit = 200;
    static constexpr std::size_t rowsShown = 50;

    /// One copy row: its label and the text it copies.
    struct CopyText {
        std::string label;
        std::string text;
        bool operator==(const CopyText&) const = default;
    };
    /// The registration texts for the tool at `tool`: shell commands with the path quoted for
    /// the shell, and a JSON member written by a serializer, so that any path works.
    static std::vector<CopyText> copyTexts(const std::filesystem::path& tool);

    /// The period choices: label and days (0: no limit).
    static const std::vector<std::pair<std::string, std::int64_t>>& periods();

    explicit AISettingsPage(AppModel& model, QWidget* parent = nullptr);
    AISettingsPage(AppModel& model, SettingsServices services, QWidget* parent = nullptr);

    const std::vector<AccessLog::Entry>& log() const { return log_; }

private:
    void loadLog();
    void rebuild();
    void setSources(std::vector<std::string> sources);

    AppModel& model_;
    SettingsServices services_;
    SettingsForm* form_ = nullptr;
    std::vector<AccessLog::Entry> log_;
};

}  // namespace quillmere
