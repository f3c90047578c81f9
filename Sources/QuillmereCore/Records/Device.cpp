/*
 * Reads a `devices` row into a Device and converts its status to and from stored text. Columns
 * with a fallback take one that suits a row with gaps, and dates that may not exist yet stay
 * absent.
 */
#include "QuillmereCore/Records/Device.hpp"

namespace quillmere {

std::string_view toRaw(Device::Status value) {
    // Every value other than `approved` is written as "declined".
    return value == Device::Status::approved ? "approved" : "declined";
}

template <> std::optional<Device::Status> fromRaw<Device::Status>(std::string_view raw) {
    if (raw == "approved")
        return Device::Status::approved;
    if (raw == "declined")
        return Device::Status::declined;
    return std::nullopt;
}

Device Device::fromRow(const Row& row) {
    Device d;
    d.id = row.string("id").value_or("");
    d.name = row.string("name").value_or("");
    d.kind = row.string("kind").value_or("mac");
    d.publicKey = row.string("public_key").value_or("");
    // A null, misspelt or differently cased status ends as `declined`, so damaged text cannot
    // approve a sender.
    d.status = fromRaw<Status>(row.string("status").value_or("")).value_or(Status::declined);
    d.createdAt = row.date("created_at").value_or(Date::distantPast());
    // No fallback date here: an absent value stays distinguishable from a real time.
    d.lastReceivedAt = row.date("last_received_at");
    d.receivedCount = row.int_("received_count").value_or(0);
    d.refusedCount = row.int_("refused_count").value_or(0);
    d.duplicateCount = row.int_("duplicate_count").value_or(0);
    d.lastError = row.string("last_error");
    // `bool_` already yields a plain bool, so the flags need no fallback.
    d.mirror = row.bool_("mirror");
    d.mirrorGeneration = row.int_("mirror_generation").value_or(0);
    d.mirrorSeq = row.int_("mirror_seq").value_or(0);
    d.mirrorCursor = row.date("mirror_cursor");
    d.mirrorCursorID = row.int_("mirror_cursor_id").value_or(0);
    d.mirrorScope = row.string("mirror_scope");
    d.mirrorSentAt = row.date("mirror_sent_at");
    d.allowAudio = row.bool_("allow_audio");
    d.allowEdit = row.bool_("allow_edit");
    return d;
}

}  // namespace quillmere
