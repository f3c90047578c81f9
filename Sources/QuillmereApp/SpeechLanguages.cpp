/*
 * Gives the pickers their languages and the texts about language data, all taken from the speech
 * engine's own tables. `label` searches the list that `all` builds, so a tag reads the same
 * wherever it is shown.
 */
#include "QuillmereApp/SpeechLanguages.hpp"

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"

namespace quillmere::SpeechLanguages {

const std::vector<std::pair<std::string, std::string>>& all() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid; locales the engine gains later do not appear.
    static const std::vector<std::pair<std::string, std::string>> choices = [] {
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& tag : SystemSpeechTranscriber::supportedLocales())
            list.emplace_back(SystemSpeechTranscriber::localeLabel(tag), tag);
        return list;
    }();
    return choices;
}

std::string label(std::string_view tag) {
    for (const auto& [text, id] : all())
        if (id == tag)
            return text;
    return text::localeName(tag);
}

int dataMB() { return EngineInfo::apple().languageDataMB; }

QString dataSizeText() { return "約 " + QString::number(dataMB()) + "MB"; }

QString installFailure(const std::exception& error) {
    return "言語データを入れられませんでした: " + QString::fromStdString(failureReason(error));
}

}  // namespace quillmere::SpeechLanguages
