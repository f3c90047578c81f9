// Speech detection in chunks and their assembly into always-on recordings.

#include "QuillmerePipeline/Pipeline/Pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "QuillmerePipeline/Pipeline/FailureText.hpp"

namespace fs = std::filesystem;

namespace quillmere {

double Pipeline::chunkRetryPause(std::int64_t failures) {
    const auto doublings = std::clamp<std::int64_t>(failures - 1, 0, 10);
    return 60.0 * static_cast<double>(std::int64_t{1} << doublings);
}

bool Pipeline::waitsForRetry(const Chunk& chunk, Date now) const {
    const auto found = chunkRetries_.find(chunk.id);
    // A different count means the chunk was tried again meanwhile (by the user's retry, or by
    // another process of the library): the pause belonged to an earlier failure.
    return found != chunkRetries_.end() && found->second.attempts == chunk.attempts &&
           now < found->second.at;
}

void Pipeline::noteChunkFailure(const Chunk& chunk, Date now, bool recorded) {
    // Keyed by the count the store holds now: one more when the failure was recorded.
    chunkRetries_[chunk.id] = {chunk.attempts + (recorded ? 1 : 0),
                               now.adding(chunkRetryPause(chunk.attempts + 1))};
}

void Pipeline::detect(const Chunk& chunk, LoopState& state) {
    const auto file = audioFile(chunk.audioPath);
    // A chunk without a file of ours (never had one, or a path that would leave the audio
    // folder) has no speech to find.
    if (!file) {
        try {
            store_->setChunkSpeech(chunk.id, {});
            state.unrecordedInARow = 0;
        } catch (...) {
            state.skippedChunks.insert(chunk.id);
            ++state.unrecordedInARow;
        }
        return;
    }
    // The receiver commits a chunk's row before it moves the audio into place (so that a kill
    // never leaves audio no row names): a pass in between finds no file. The first such miss
    // of a received chunk waits out a pause without counting; a file still missing then is a
    // failure as any other (the receiver brings back audio that a kill kept from its place).
    if (chunk.deviceID && chunk.attempts == 0 && !awaitedAudio_.contains(chunk.id)) {
        std::error_code ec;
        if (fs::symlink_status(*file, ec).type() == fs::file_type::not_found) {
            awaitedAudio_.insert(chunk.id);
            state.skippedChunks.insert(chunk.id);
            noteChunkFailure(chunk, now(), false);
            return;
        }
    }
    try {
        // The stretches of speech, whatever their language: a file that cannot be read is a
        // failure of the chunk, counted towards giving it up.
        const auto speech = detector_->detect(*file);
        store_->setChunkSpeech(chunk.id, speech);
        chunkRetries_.erase(chunk.id);
        state.unrecordedInARow = 0;
    } catch (...) {
        // Cut short by the pipeline's end: no failure of the chunk.
        if (stopping_)
            return;
        const auto text = failureText("常時録音の断片 " + std::to_string(chunk.id));
        const bool giveUp = chunk.attempts + 1 >= chunkAttempts;
        try {
            store_->setChunkError(chunk.id, text, giveUp);
            state.unrecordedInARow = 0;
            // Tried again in a later pass once its pause is over; the last failure gives it up
            // with its audio kept, shown among the failed recordings until the user retries it.
            if (giveUp)
                chunkRetries_.erase(chunk.id);
            else
                noteChunkFailure(chunk, now(), true);
        } catch (...) {
            // Its attempt count did not grow, so it would be detected again at once.
            state.skippedChunks.insert(chunk.id);
            ++state.unrecordedInARow;
            noteChunkFailure(chunk, now(), false);
        }
    }
}

void Pipeline::assembleChunks(Date now) {
    std::map<std::string, std::vector<Chunk>> open;
    try {
        open = store_->openChunks();
    } catch (...) {
        return;
    }
    if (open.empty())
        return;
    // Unreadable settings read as the defaults.
    const auto settings = store_->loadSettings();
    const auto tmp = store_->paths.root / "tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    for (const auto& [source, group] : open) {
        if (stopping_)
            return;
        assembleSource(source, group, settings, tmp, now);
    }
}

void Pipeline::assembleSource(const std::string& source, const std::vector<Chunk>& group,
                              const AppSettings& settings, const fs::path& tmp, Date now) {
    if (group.empty())
        return;
    std::optional<Date> latestEnd;
    try {
        latestEnd = store_->latestChunkEnd(source);
    } catch (...) {
    }
    Date earliest = group.front().startedAt, latest = group.front().endedAt();
    for (const auto& chunk : group) {
        earliest = std::min(earliest, chunk.startedAt);
        latest = std::max(latest, chunk.endedAt());
    }
    std::vector<DateRange> consumed;
    try {
        consumed = store_->chunkConversationRanges(
            source, earliest.adding(-3600), latest.adding(3600), std::string(chunkTitlePrefix));
    } catch (...) {
    }
    const auto plan = ChunkSegmenter::plan(group, consumed, latestEnd, now);
    if (plan.spans.empty() && plan.release.empty())
        return;

    std::map<std::int64_t, const Chunk*> byID;
    for (const auto& chunk : group)
        byID[chunk.id] = &chunk;
    std::set<std::int64_t> heldBack;
    const Importer importer(store_);

    for (std::size_t index = 0; index < plan.spans.size(); ++index) {
        const auto& span = plan.spans[index];
        std::vector<const Chunk*> chunks;
        for (auto id : span.chunkIDs)
            if (auto found = byID.find(id); found != byID.end())
                chunks.push_back(found->second);
        std::vector<AudioStitcher::Part> parts;
        for (const auto* chunk : chunks)
            if (auto file = audioFile(chunk->audioPath))
                parts.push_back({*file, chunk->startedAt, chunk->duration});
        // A span with a chunk still waiting out the pause after a failure waits with it, and
        // so do the later spans, so that the spans of a source become recordings in time order.
        if (std::any_of(chunks.begin(), chunks.end(),
                        [&](const Chunk* chunk) { return waitsForRetry(*chunk, now); })) {
            for (std::size_t later = index; later < plan.spans.size(); ++later)
                heldBack.insert(plan.spans[later].chunkIDs.begin(),
                                plan.spans[later].chunkIDs.end());
            break;
        }
        const auto output = tmp / (text::lowercased(UUID::random().string()) + ".m4a");

        std::optional<std::string> failure;
        try {
            AudioStitcher::stitch(parts, span.start, span.end, output);
            importer.importFile(output, source, SourceKind::device, settings, span.start,
                                chunks.empty() ? 0 : chunks.front()->seq, chunkTitle(span));
        } catch (const ImportError& e) {
            // The same audio is in the library already: the span is done.
            if (e.kind() != ImportError::Kind::duplicate)
                failure = FailureText::of(std::current_exception());
        } catch (...) {
            failure = failureText("常時録音（" + source + "）");
        }
        removeFile(output);
        if (!failure)
            continue;

        skip(FailureText::chunksNotJoined(source, *failure));
        bool allFresh = true;
        bool recorded = true;
        for (const auto* chunk : chunks) {
            try {
                store_->setChunkError(chunk->id, "会話につなげません: " + *failure, false);
                noteChunkFailure(*chunk, now, true);
            } catch (...) {
                recorded = false;
                noteChunkFailure(*chunk, now, false);
            }
            if (chunk->attempts + 1 >= chunkAttempts)
                allFresh = false;
        }
        // A span whose failures could not all be stored is not given up: without its error a
        // given-up chunk would be shown nowhere and could not be retried.
        if (allFresh || !recorded) {
            // Tried again in a later pass once the pause is over, with every later span, so
            // that the spans of a source become recordings in time order.
            for (std::size_t later = index; later < plan.spans.size(); ++later)
                heldBack.insert(plan.spans[later].chunkIDs.begin(),
                                plan.spans[later].chunkIDs.end());
            break;
        }
        // Given up: the chunks leave the open set with their files and errors, so nothing is
        // lost; they count as failed until the user tries them again.
        std::vector<std::int64_t> ids;
        for (const auto* chunk : chunks) {
            ids.push_back(chunk->id);
            chunkRetries_.erase(chunk->id);
        }
        try {
            store_->markChunks(ids, Chunk::Stage::used, true);
        } catch (...) {
        }
        heldBack.insert(span.chunkIDs.begin(), span.chunkIDs.end());
    }

    std::vector<std::int64_t> used, silent;
    for (auto id : plan.release) {
        auto found = byID.find(id);
        if (found == byID.end() || heldBack.contains(id))
            continue;
        const auto& chunk = *found->second;
        if (auto file = audioFile(chunk.audioPath))
            removeFile(*file);
        (chunk.speech.empty() ? silent : used).push_back(id);
    }
    try {
        if (!used.empty())
            store_->markChunks(used, Chunk::Stage::used, false);
    } catch (...) {
    }
    try {
        if (!silent.empty())
            store_->markChunks(silent, Chunk::Stage::silent, false);
    } catch (...) {
    }
}

std::string Pipeline::chunkTitle(const ChunkSegmenter::Span& span) {
    char text[32] = "00000000_000000";
    if (const auto local = LocalZone::reading(span.start))
        std::snprintf(text, sizeof text, "%04lld%02d%02d_%02d%02d%02d",
                      static_cast<long long>(local->year), local->month, local->day, local->hour,
                      local->minute, local->second);
    return std::string(chunkTitlePrefix) + text + ".m4a";
}

}  // namespace quillmere
