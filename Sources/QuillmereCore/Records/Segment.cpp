/*
 * Loads stored transcript lines from database rows and converts engine drafts to and from JSON.
 * Row reading replaces missing values with defaults, whereas JSON reading throws for a missing
 * required key.
 */
#include "QuillmereCore/Records/Segment.hpp"

namespace quillmere {

Segment Segment::fromRow(const Row& row) {
    Segment s;
    s.id = row.int_("id").value_or(0);
    s.conversationID = row.int_("conversation_id").value_or(0);
    s.engine = row.string("engine").value_or("");
    s.start = row.double_("start").value_or(0);
    s.end = row.double_("end").value_or(0);
    s.speaker = row.string("speaker");
    s.rawText = row.string("raw_text").value_or("");
    s.text = row.string("text").value_or("");
    return s;
}

void to_json(Json& json, const SegmentDraft& draft) {
    json = Json::object({{"start", draft.start}, {"end", draft.end}, {"text", draft.text}});
    if (draft.speaker)
        json["speaker"] = *draft.speaker;
}

// Fields are assigned as they are read, so a throw on "end" leaves `start` already overwritten.
void from_json(const Json& json, SegmentDraft& draft) {
    draft.start = json.at("start").get<double>();
    draft.end = json.at("end").get<double>();
    draft.text = json.at("text").get<std::string>();
    // Cleared first so that a reused draft does not keep its earlier speaker.
    draft.speaker.reset();
    // An explicit null counts as absent; another non-string value throws.
    if (auto it = json.find("speaker"); it != json.end() && !it->is_null()) {
        draft.speaker = it->get<std::string>();
    }
}

}  // namespace quillmere
