#pragma once

#include <QString>

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

/// The speech languages the application offers and what their language data costs, read from
/// the system speech engine so that no picker offers a language the engine cannot hear.
namespace SpeechLanguages {

/// Label and language tag of each locale of `SystemSpeechTranscriber::supportedLocales()`, in its
/// order.
const std::vector<std::pair<std::string, std::string>>& all();
/// The label of a tag ("日本語" for "ja-JP"); for a tag not offered its Japanese name, or the
/// tag itself when none is known.
std::string label(std::string_view tag);
/// The download size of the system speech engine's language data, in MB.
int dataMB();
/// That size as shown to the user: "約 488MB".
QString dataSizeText();
/// The text of an installation that failed: the error's own Japanese text after a fixed prefix.
QString installFailure(const std::exception& error);

}  // namespace SpeechLanguages

}  // namespace quillmere
