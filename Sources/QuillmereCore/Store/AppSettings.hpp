#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/Retention.hpp"
#include "QuillmereCore/Search/SearchFilter.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The main application's settings, kept under eighteen keys of the library's settings table.
struct AppSettings {
    std::string locale = "ja-JP";
    Retention retention = Retention::keep;
    std::int64_t expireDays = 90;
    bool keepOriginal = false;
    std::string watchFolder;
    bool autoVoiceMemos = false;
    bool autoSummary = true;
    std::vector<std::string> engines{"apple"};
    std::string whisperVariant;
    bool speakersEnabled = true;
    bool receiveEnabled = false;
    std::int64_t serverPort = 8124;
    bool tailnetEnabled = false;
    std::string tailnetControl;
    bool p2pEnabled = false;
    bool aiEnabled = false;
    std::int64_t aiScopeDays = 30;
    std::vector<std::string> aiSources;

    /// The record read from stored key-value texts. Unknown keys are ignored; a value that does
    /// not decode leaves its field at the default.
    static AppSettings decoded(const std::map<std::string, std::string>& values);
    /// The eighteen keys with their stored texts, in field order.
    std::vector<std::pair<std::string, std::string>> encoded() const;

    /// The filter narrowed to what AI tools and the mirror may read (`aiEnabled` is the
    /// caller's to check).
    SearchFilter aiScope(SearchFilter filter, Date now) const;
    /// Whether one conversation lies inside the AI scope; false while AI access is off.
    bool isInAIScope(const Conversation& conversation, Date now) const;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace quillmere

// Hashes agree with equality: equal records hash alike.
template <> struct std::hash<quillmere::AppSettings> {
    std::size_t operator()(const quillmere::AppSettings& settings) const noexcept;
};
