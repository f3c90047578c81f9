/*
 * Converts envelope metadata to and from JSON and hashes it over all its fields. The switch in
 * `toRaw` holds the kind texts for both directions: `to_json` writes them, and `from_json` goes
 * through `fromRaw`, which searches the same switch instead of keeping a second table.
 */
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"

#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Crypto/Hashing.hpp"

namespace quillmere {

const std::set<std::string>& EnvelopeMeta::sendAsIs() {
    static const std::set<std::string> extensions = {"m4a", "mp3", "flac"};
    return extensions;
}

std::string_view toRaw(EnvelopeMeta::Kind kind) {
    switch (kind) {
    case EnvelopeMeta::Kind::file:
        return "file";
    case EnvelopeMeta::Kind::chunk:
        return "chunk";
    case EnvelopeMeta::Kind::mirror:
        return "mirror";
    case EnvelopeMeta::Kind::audio:
        return "audio";
    case EnvelopeMeta::Kind::command:
        return "command";
    }
    return {};
}

template <> std::optional<EnvelopeMeta::Kind> fromRaw<EnvelopeMeta::Kind>(std::string_view raw) {
    using Kind = EnvelopeMeta::Kind;
    // A new kind must join this list as well as the switch in `toRaw`; otherwise it would be
    // written but refused when read back.
    for (Kind k : {Kind::file, Kind::chunk, Kind::mirror, Kind::audio, Kind::command})
        if (toRaw(k) == raw)
            return k;
    return std::nullopt;
}

void to_json(Json& j, const EnvelopeMeta& meta) {
    j = Json{{"kind", toRaw(meta.kind)},
             {"device", meta.device},
             {"seq", meta.seq},
             {"name", meta.name},
             {"ext", meta.ext}};
    // These tests ask whether a value is present, not whether it is nonzero: a peak of 0.0 is
    // still written, while an unset one leaves no key, not even a null.
    if (meta.startedAt)
        j["startedAt"] = json::date(*meta.startedAt);
    if (meta.duration)
        j["duration"] = *meta.duration;
    if (meta.peak)
        j["peak"] = *meta.peak;
    if (meta.offset)
        j["offset"] = *meta.offset;
}

void from_json(const Json& j, EnvelopeMeta& meta) {
    const std::string kind = JSONDecoder::string(j, "kind");
    const auto k = fromRaw<EnvelopeMeta::Kind>(kind);
    // `badValue` must not return, because the next step dereferences `k`.
    if (!k)
        JSONDecoder::badValue("kind", kind);
    // The fields are filled one by one, so a throw further down leaves `meta` partly overwritten.
    meta.kind = *k;
    meta.device = JSONDecoder::string(j, "device");
    meta.startedAt = JSONDecoder::optionalDate(j, "startedAt");
    meta.seq = JSONDecoder::int64(j, "seq");
    meta.duration = JSONDecoder::optionalNumber(j, "duration");
    meta.peak = JSONDecoder::optionalNumber(j, "peak");
    meta.name = JSONDecoder::string(j, "name");
    meta.ext = JSONDecoder::string(j, "ext");
    meta.offset = JSONDecoder::optionalNumber(j, "offset");
}

}  // namespace quillmere

std::size_t
std::hash<quillmere::EnvelopeMeta>::operator()(const quillmere::EnvelopeMeta& m) const noexcept {
    // The date enters the hash as its plain seconds, kept optional so that an absent start is
    // hashed as absent and not as the time 0.
    std::optional<double> started;
    if (m.startedAt)
        started = m.startedAt->secondsSince1970;
    return quillmere::hashing::of(static_cast<int>(m.kind), m.device, started, m.seq, m.duration,
                                  m.peak, m.name, m.ext, m.offset);
}
