/*
 * Converts upload outcomes to and from their stored text and reads whole rows with them. Row
 * loading goes through fromRaw, which compares against toRaw, so a changed spelling affects both
 * writing and reading of existing rows.
 */
#include "QuillmereCore/Records/SentFile.hpp"

namespace quillmere {

std::string_view toRaw(SentFile::Outcome value) {
    switch (value) {
    case SentFile::Outcome::taken:
        return "taken";
    case SentFile::Outcome::refused:
        return "refused";
    case SentFile::Outcome::duplicate:
        return "duplicate";
    }
    // Reached only by a value outside the three enumerators.
    return "taken";
}

template <> std::optional<SentFile::Outcome> fromRaw<SentFile::Outcome>(std::string_view raw) {
    // An outcome left out of this list would read back as nothing, and fromRow would then turn it
    // into `taken`.
    for (const auto value :
         {SentFile::Outcome::taken, SentFile::Outcome::refused, SentFile::Outcome::duplicate})
        if (raw == toRaw(value))
            return value;
    return std::nullopt;
}

SentFile SentFile::fromRow(const Row& row) {
    SentFile f;
    f.id = row.int_("id").value_or(0);
    f.deviceID = row.string("device_id").value_or("");
    f.envelope = row.string("envelope").value_or("");
    f.name = row.string("name").value_or("");
    f.outcome = fromRaw<Outcome>(row.string("outcome").value_or("")).value_or(Outcome::taken);
    f.reason = row.string("reason");
    f.at = row.date("at").value_or(Date::distantPast());
    return f;
}

}  // namespace quillmere
