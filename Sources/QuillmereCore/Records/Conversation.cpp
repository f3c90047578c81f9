/*
 * Turns a row of the joined query into a Conversation and derives its shown title and length.
 * Columns with a fallback get it here, while the optional texts stay absent when null.
 */
#include "QuillmereCore/Records/Conversation.hpp"

#include "QuillmereCore/Text/Formatters.hpp"

namespace quillmere {

Conversation Conversation::fromRow(const Row& row) {
    Conversation c;
    c.id = row.int_("id").value_or(0);
    c.startedAt = row.date("started_at").value_or(Date::distantPast());
    c.endedAt = row.date("ended_at").value_or(Date::distantPast());
    c.speechSeconds = row.double_("speech_seconds").value_or(0);
    c.title = row.string("title");
    c.summary = row.string("summary");
    c.minutes = row.string("minutes");
    // Null and unrecognized text both give no kind and so end as `conversation`.
    c.kind = fromRaw<ConversationKind>(row.string("kind").value_or(""))
                 .value_or(ConversationKind::conversation);
    c.locale = row.string("locale");
    c.source = row.string("source").value_or("");
    c.audioAvailable = row.bool_("audio_available");
    // A stage nobody knows shows as finished rather than as waiting forever.
    c.stage = fromRaw<Stage>(row.string("stage").value_or("")).value_or(Stage::done);
    c.error = row.string("error");
    return c;
}

std::string Conversation::displayTitle() const {
    if (title && !title->empty())
        return *title;
    return Formatters::dateTime(startedAt);
}

double Conversation::duration() const {
    // An end 10 seconds before the start gives −10 and so 0; NaN fails the comparison too and also
    // gives 0.
    const double d = endedAt.since(startedAt);
    return d > 0 ? d : 0;
}

}  // namespace quillmere
