// A conversation as a Markdown document.

#include "QuillmereCore/Export/MarkdownExport.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

// Loads the conversation first and returns nullopt for an unknown id before reading any segments;
// otherwise the Markdown renderer gets the record and the segments for the requested engine.
std::optional<std::string> Store::markdown(std::int64_t conversationID,
                                           const std::optional<std::string>& engine,
                                           bool includeSummary) {
    auto c = conversation(conversationID);
    if (!c)
        return std::nullopt;
    return MarkdownExport::document(*c, segments(conversationID, engine), includeSummary);
}

}  // namespace quillmere
