/*
 * Builds a Transcript from one database row, giving required fields a default when a value is
 * missing and leaving `model`, `locale` and `processSeconds` absent, so an unknown processing time
 * differs from zero.
 */
#include "QuillmereCore/Records/Transcript.hpp"

namespace quillmere {

Transcript Transcript::fromRow(const Row& row) {
    Transcript t;
    t.id = row.int_("id").value_or(0);
    t.conversationID = row.int_("conversation_id").value_or(0);
    t.engine = row.string("engine").value_or("");
    t.model = row.string("model");
    t.locale = row.string("locale");
    t.rawText = row.string("raw_text").value_or("");
    t.displayText = row.string("display_text").value_or("");
    t.processSeconds = row.double_("process_seconds");
    t.createdAt = row.date("created_at").value_or(Date::distantPast());
    return t;
}

}  // namespace quillmere
