#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

template <class E> std::optional<E> fromRaw(std::string_view);

/// The sealed metadata of an envelope, and the metadata file of each outbox item. Optional
/// fields are absent unless the maker sets them, and absent fields are left out of the JSON.
struct EnvelopeMeta {
    enum class Kind { file, chunk, mirror, audio, command };

    Kind kind = Kind::file;
    std::string device;              // the recording device's name; empty where not used
    std::optional<Date> startedAt;   // when the recording started
    std::int64_t seq = 0;            // the sender's sequence number; 0 where not used
    std::optional<double> duration;  // seconds of audio
    std::optional<double> peak;      // peak level as the recorder measured it
    std::string name;                // file name or label of the payload
    std::string ext;                 // the payload's file extension, without the dot
    std::optional<double> offset;    // where the audio of interest starts (audio answers)

    /// The audio file extensions that the recorder sends unchanged; others become M4A first.
    static const std::set<std::string>& sendAsIs();

    bool operator==(const EnvelopeMeta&) const = default;
};

/// "file", "chunk", "mirror", "audio", "command".
std::string_view toRaw(EnvelopeMeta::Kind kind);
template <> std::optional<EnvelopeMeta::Kind> fromRaw<EnvelopeMeta::Kind>(std::string_view raw);

/// "kind", "device", "seq", "name" and "ext" are required when read; a kind outside the five
/// texts is a `JSONError`.
void to_json(Json& j, const EnvelopeMeta& meta);
void from_json(const Json& j, EnvelopeMeta& meta);

}  // namespace quillmere

template <> struct std::hash<quillmere::EnvelopeMeta> {
    std::size_t operator()(const quillmere::EnvelopeMeta& meta) const noexcept;
};
