#include "QuillmereApp/SpeechLanguages.hpp"

#include <map>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"

namespace quillmere::SpeechLanguages {

const std::vector<std::pair<std::string, std::string>>& all() {
    static const std::vector<std::pair<std::string, std::string>> choices = [] {
        const std::map<std::string, std::string, std::less<>> labels{
            {"ja-JP", "日本語"}, {"en-US", "英語（米国）"}, {"en-GB", "英語（英国）"}};
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& tag : SystemSpeechTranscriber::supportedLocales()) {
            const auto found = labels.find(tag);
            // Other languages by their Japanese names ("ドイツ語 (ドイツ)"), never by their tags.
            list.emplace_back(found != labels.end() ? found->second : text::localeName(tag), tag);
        }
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
    // Every error the engine throws (TranscribeError, EngineError, …) says in what() the same
    // Japanese text as its description().
    return "言語データを入れられませんでした: " + QString::fromUtf8(error.what());
}

}  // namespace quillmere::SpeechLanguages
