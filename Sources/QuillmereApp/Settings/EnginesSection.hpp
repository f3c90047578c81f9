#pragma once

#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/Settings/SettingsServices.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"

namespace quillmere {

class AppModel;
class FormSection;

/// The transcription engines: one row per catalogue engine with its switch, speed, memory,
/// backfill button and model variants, and a footer that says what this computer can run and how
/// long a day's recording takes with the engines that are on. Holds no state: it is drawn again
/// from the model whenever the settings, speeds, missing counts or downloads change.
class EnginesSection : public QWidget {
    Q_OBJECT

public:
    /// `checksData`: whether it looks at the system engine's language data itself; a page that
    /// looks already hands its answers over (`takeSystemSpeechData`).
    EnginesSection(AppModel& model, SettingsServices services, QWidget* parent = nullptr,
                   bool checksData = true);

    /// Draws the section again from the model.
    void rebuild();

    // The texts, from the values they show.
    static std::string machineLine(const std::string& chip, int memoryGB);
    /// None when no engine is on.
    static std::optional<std::string> combinationLine(const std::vector<std::string>& names,
                                                      double hoursFor8h);
    static std::string speedLabel(const EngineInfo& engine, std::optional<double> measured);
    static std::string memoryLabel(const EngineInfo& engine);
    static std::string variantLabel(const EngineInfo::Variant& variant, bool recommended);
    static std::string installedText(std::uint64_t bytes);
    static std::string downloadTitle(const EngineInfo::Variant& variant);
    static std::string backfillTitle(std::int64_t count);

    /// Whether the engine can transcribe now: built in, or Whisper with a variant installed.
    bool isReady(const EngineInfo& engine) const;
    /// Whether the engine can transcribe conversations in the chosen language now: ready, and
    /// for the system engine with that language's data present.
    bool canTranscribe(const EngineInfo& engine) const;
    /// Looks whether the system engine has the chosen language's data.
    void checkSystemSpeechData();
    /// What a look elsewhere found (the transcription page's, after a download).
    void takeSystemSpeechData(const std::string& locale, bool installed);
    /// The engines that are on and ready, in catalogue order.
    std::vector<EngineInfo> enabled() const;
    /// Hours the enabled engines need, one after another, for 8 hours of recording.
    double hoursFor8h() const;

private:
    QWidget* engineRow(const EngineInfo& engine);
    QWidget* variantRow(const EngineInfo& engine, const EngineInfo::Variant& variant,
                        const std::optional<EngineInfo::Variant>& recommended);
    double speedOf(const EngineInfo& engine) const;

    AppModel& model_;
    SettingsServices services_;
    FormSection* section_ = nullptr;
    /// Whether the system engine has the chosen language's data; none until looked at.
    std::optional<bool> systemSpeechData_;
    std::string checkedLocale_;
};

}  // namespace quillmere
