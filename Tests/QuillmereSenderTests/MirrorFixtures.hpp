/*
 * Builds mirror batches for the tests from their arguments and fixed times, with no clock
 * involved, so equal arguments give equal batches.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuillmereCore/Records/MirrorBatch.hpp"

namespace quillmere::testing {

/// A batch of `library` holding one short transcribed conversation per id.
inline MirrorBatch mirrorBatch(const std::string& library, std::int64_t generation,
                               std::int64_t seq, bool reset, const std::vector<std::int64_t>& ids,
                               const std::string& title = "打ち合わせ") {
    std::vector<MirrorConversation> conversations;
    for (const auto id : ids) {
        MirrorConversation c;
        c.id = id;
        // Starts lie one hour apart by id: id 11 starts 39600 seconds after the base. Ids up to 27
        // start before the fixed updatedAt, which is 100000 seconds after it. Very large ids give
        // starts far out of any ordinary range.
        c.startedAt = Date(1'797'000'000 + 3600.0 * static_cast<double>(id));
        c.endedAt = c.startedAt.adding(60);
        c.speechSeconds = 30;
        c.title = title;
        c.source = "書斎の Mac";
        c.updatedAt = Date(1'797'100'000);
        c.transcripts = {MirrorTranscript{"apple", "m1", "ja-JP", {{0, 2, "佐藤", "こんにちは"}}}};
        conversations.push_back(std::move(c));
    }
    return MirrorBatch(library, generation, seq, reset, 0, std::nullopt, std::move(conversations),
                       {}, Date(1'797'100'000));
}

}  // namespace quillmere::testing
