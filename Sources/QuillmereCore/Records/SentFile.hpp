#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// What became of one file a device sent as a file (not a live chunk): a row of `device_files`.
struct SentFile {
    enum class Outcome {
        /// It became a recording.
        taken,
        /// It cannot be read as audio (or is no audio format); `reason` says why.
        refused,
        /// The library already holds the same recording.
        duplicate,
    };

    std::int64_t id = 0;
    std::string deviceID;
    /// The upload's file name in the device's inbox: one upload has one outcome.
    std::string envelope;
    /// The file's name on the device, as the device sent it: text to show, nothing more.
    std::string name;
    Outcome outcome = Outcome::taken;
    /// For a refused file, why, in the library's words.
    std::optional<std::string> reason;
    Date at;

    /// Reads a whole `device_files` row; never fails (an unknown outcome reads as taken).
    static SentFile fromRow(const Row& row);

    bool operator==(const SentFile&) const = default;
};

/// "taken", "refused", "duplicate".
std::string_view toRaw(SentFile::Outcome value);
template <> std::optional<SentFile::Outcome> fromRaw<SentFile::Outcome>(std::string_view raw);

}  // namespace quillmere
