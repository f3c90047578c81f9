#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// A sender known to the main application (a row of `devices`).
struct Device {
    /// Whether the sender is approved.
    enum class Status { approved, declined };

    /// The sender's id (the id of its card).
    std::string id;
    /// Display name; recordings received from the device take it as their source.
    std::string name;
    std::string kind = "mac";
    /// The sender's X25519 public key in Base64; only envelopes sealed with it are opened.
    std::string publicKey;
    Status status = Status::declined;
    Date createdAt = Date::distantPast();
    std::optional<Date> lastReceivedAt;
    /// Items received: chunks, and files that became recordings.
    std::int64_t receivedCount = 0;
    /// Files it sent that the library could not read as audio, and files it already held.
    std::int64_t refusedCount = 0;
    std::int64_t duplicateCount = 0;
    std::optional<std::string> lastError;
    bool mirror = false;
    std::int64_t mirrorGeneration = 0;
    std::int64_t mirrorSeq = 0;
    std::optional<Date> mirrorCursor;
    /// Of the conversations changed exactly at `mirrorCursor`, those up to this id were sent.
    std::int64_t mirrorCursorID = 0;
    std::optional<std::string> mirrorScope;
    std::optional<Date> mirrorSentAt;
    bool allowAudio = false;
    bool allowEdit = false;

    /// Reads a whole `devices` row; never fails. Only the exact status "approved" approves.
    static Device fromRow(const Row& row);

    bool operator==(const Device&) const = default;
};

/// "approved" or "declined".
std::string_view toRaw(Device::Status value);
template <> std::optional<Device::Status> fromRaw<Device::Status>(std::string_view raw);

}  // namespace quillmere
