#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere::testing {

/// One transcript line of a fixture conversation.
struct FixtureLine {
    FixtureLine(double start, double end, std::string text,
                std::optional<std::string> speaker = std::nullopt, std::string engine = "apple")
        : start(start), end(end), text(std::move(text)), speaker(std::move(speaker)),
          engine(std::move(engine)) {}

    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::string> speaker;
    std::string engine = "apple";
};

/// A conversation for the browser's tests and snapshots: its one recording, optional audio file
/// (a generated tone of `duration` seconds written into the library's audio folder) and lines.
struct FixtureConversation {
    Date startedAt{1'797'206'400};
    double duration = 30;
    std::string source = "この Mac";
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> summary = std::nullopt;
    std::optional<std::string> minutes = std::nullopt;
    ConversationKind kind = ConversationKind::conversation;
    bool withAudio = false;
    std::vector<FixtureLine> lines = {};
};

/// Writes the conversation with its recording, lines, full-text rows and, when asked for, its
/// audio file; returns the conversation's id.
std::int64_t addFixtureConversation(Store& store, const FixtureConversation& conversation);

/// A small library with Japanese text, relative to `now`: three conversations of the source
/// "この Mac" (one today with audio and minutes with time stamps, one two days ago, a meeting
/// ten days ago) and one of "書斎の Mac" forty days ago. Returns their ids, newest first.
std::vector<std::int64_t> seedBrowserLibrary(Store& store, Date now);

}  // namespace quillmere::testing
