#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCore/Records/Retention.hpp"
#include "QuillmereCore/Records/SourceKind.hpp"
#include "QuillmereCore/Records/Stage.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// One recorded or imported audio file with its processing state (a row of `recordings`).
struct Recording {
    std::int64_t id = 0;
    /// The origin shown to the user: a device's name, a watched folder's name, …
    std::string source;
    SourceKind sourceKind = SourceKind::file;
    std::string originalName;
    std::optional<std::string> originalPath;
    Date startedAt = Date::distantPast();
    /// Tells apart recordings of one `source` that start at the same moment.
    std::int64_t seq = 0;
    double duration = 0;
    /// Relative to the data root's audio folder (see `AppPaths::audioURL`); absent once the audio
    /// has been discarded.
    std::optional<std::string> audioPath;
    std::optional<std::string> audioFormat;
    std::string sha256;
    Retention retention = Retention::keep;
    std::optional<Date> expiresAt;
    std::optional<Date> audioDeletedAt;
    /// The next stage to run; `done` when finished.
    Stage stage = Stage::transcribe;
    /// Why processing failed; while present the recording is not processed again.
    std::optional<std::string> error;
    std::int64_t attempts = 0;
    Date createdAt = Date::distantPast();

    /// Reads a whole `recordings` row; never fails. Missing or unreadable columns take the
    /// defaults above (an unknown stage reads as `transcribe`, so the recording is taken up).
    static Recording fromRow(const Row& row);

    /// True while `error` is present, even when it is empty.
    bool isFailed() const { return error.has_value(); }

    bool operator==(const Recording&) const = default;
};

}  // namespace quillmere
