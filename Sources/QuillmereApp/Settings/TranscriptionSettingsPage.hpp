#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereApp/Settings/SettingsServices.hpp"

namespace quillmere {

class AppModel;
class EnginesSection;
class SettingsForm;

/// The transcription page: the speech language, whether its recognition data is in place (with
/// its installation), automatic titles and summaries, the language model's availability and the
/// engines. The data state, the installation's progress and its failure are the page's own and
/// start unknown each time the page is made.
class TranscriptionSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit TranscriptionSettingsPage(AppModel& model, QWidget* parent = nullptr);
    TranscriptionSettingsPage(AppModel& model, SettingsServices services,
                              QWidget* parent = nullptr);

    /// The language choices: label and language tag.
    static const std::vector<std::pair<std::string, std::string>>& languages();

    const std::optional<bool>& assetsInstalled() const { return assetsInstalled_; }
    const std::optional<double>& downloading() const { return downloading_; }
    /// Why the last installation failed, until the next one starts or the language changes.
    const std::optional<QString>& installFailure() const { return failure_; }
    EnginesSection* engines() const { return engines_; }

    /// Asks the speech engine about the data of the language set now.
    void check();
    /// Installs the data of the language set now.
    void download();

private:
    void rebuild();

    AppModel& model_;
    SettingsServices services_;
    SettingsForm* form_ = nullptr;
    QWidget* main_ = nullptr;
    EnginesSection* engines_ = nullptr;
    std::optional<bool> assetsInstalled_;
    std::optional<double> downloading_;
    std::optional<QString> failure_;
    /// Read when the page is made and whenever the settings change, not on every progress step:
    /// asking a model server can take a moment.
    OnDeviceSummarizer::Availability availability_;
};

}  // namespace quillmere
