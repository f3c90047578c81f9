/*
 * Builds chunks from given values or from a database row, and converts their stage and speech
 * intervals to and from stored text. The row constructor passes the stage through `fromRaw` and
 * the speech through `decode`, so bad text ends in a default. The spellings in `toRaw` serve both
 * directions, because `fromRaw` searches by them.
 */
#include "QuillmereCore/Records/Chunk.hpp"

#include <array>
#include <utility>

#include "QuillmereCore/SQL/Row.hpp"

namespace quillmere {
namespace {

// A stage missing from this list is not found by `fromRaw`, so rows holding it would read as
// `detect`.
constexpr std::array stages = {Chunk::Stage::detect, Chunk::Stage::ready, Chunk::Stage::used,
                               Chunk::Stage::silent};

}  // namespace

// `deviceID`, `peak` and `error` stay absent and `attempts` stays 0.
Chunk::Chunk(std::int64_t id, std::string source, Date startedAt, std::int64_t seq, double duration,
             Stage stage, std::vector<TimeRange> speech, std::optional<std::string> audioPath)
    : id(id), source(std::move(source)), startedAt(startedAt), seq(seq), duration(duration),
      audioPath(std::move(audioPath)), stage(stage), speech(std::move(speech)) {}

Chunk::Chunk(const Row& row)
    : id(row.int_("id").value_or(0)), deviceID(row.string("device_id")),
      source(row.string("source").value_or("")),
      startedAt(row.date("started_at").value_or(Date::distantPast())),
      seq(row.int_("seq").value_or(0)), duration(row.double_("duration").value_or(0)),
      peak(row.double_("peak")), audioPath(row.string("audio_path")),
      stage(fromRaw<Stage>(row.string("stage").value_or("")).value_or(Stage::detect)),
      speech(decode(row.string("speech"))), error(row.string("error")),
      attempts(row.int_("attempts").value_or(0)) {}

std::string Chunk::encode(const std::vector<TimeRange>& speech) { return timeRanges::json(speech); }

std::vector<TimeRange> Chunk::decode(const std::optional<std::string>& text) {
    // A null column means no intervals, and `parse` needs actual text.
    if (!text)
        return {};
    return timeRanges::parse(std::string_view(*text));
}

std::string_view toRaw(Chunk::Stage stage) {
    switch (stage) {
    case Chunk::Stage::detect:
        return "detect";
    case Chunk::Stage::ready:
        return "ready";
    case Chunk::Stage::used:
        return "used";
    case Chunk::Stage::silent:
        return "silent";
    }
    // Reached only by a value outside the enum.
    return "detect";
}

template <> std::optional<Chunk::Stage> fromRaw<Chunk::Stage>(std::string_view raw) {
    for (auto stage : stages)
        if (toRaw(stage) == raw)
            return stage;
    return std::nullopt;
}

template <> std::span<const Chunk::Stage> allCases<Chunk::Stage>() { return stages; }

}  // namespace quillmere
