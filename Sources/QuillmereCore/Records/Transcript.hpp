#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// One engine's transcript of a conversation (a row of `transcripts`).
struct Transcript {
    std::int64_t id = 0;
    std::int64_t conversationID = 0;
    /// Engine identifier, e.g. "apple" (see `EngineNames`).
    std::string engine;
    std::optional<std::string> model;
    std::optional<std::string> locale;
    /// The lines as recognised, one per line.
    std::string rawText;
    /// The lines after formatting, replacements and speaker names, one per line.
    std::string displayText;
    std::optional<double> processSeconds;
    Date createdAt = Date::distantPast();

    /// Reads a whole `transcripts` row; never fails (missing columns take the defaults above).
    static Transcript fromRow(const Row& row);

    bool operator==(const Transcript&) const = default;
};

}  // namespace quillmere
