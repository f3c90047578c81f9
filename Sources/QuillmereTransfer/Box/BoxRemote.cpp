/*
 * Gives access rights and commands their JSON form and builds the replies that the handlers hand
 * to the router. Writing a command takes the text of its kind from toRaw(), and reading one goes
 * through fromRaw(), which searches by calling toRaw(), so both directions share one set of texts.
 * The hashes are built from the same members that the defaulted equality operators compare.
 */
#include "QuillmereTransfer/Box/BoxRemote.hpp"

#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Crypto/Hashing.hpp"

namespace quillmere {
namespace BoxHTTP {

std::string_view toRaw(Command::Kind kind) {
    switch (kind) {
    case Command::Kind::minutes:
        return "minutes";
    case Command::Kind::title:
        return "title";
    case Command::Kind::kind:
        return "kind";
    case Command::Kind::trash:
        return "trash";
    }
    // Reached only by a value cast from outside the enumeration. The switch has no default label,
    // so a compiler that checks enum switches can point out a kind without a text.
    return {};
}

// The braces fill the members in declaration order (kind, audio, file, meta, message), so a change
// of that order in the struct must be followed in each of these factories.
AudioReply AudioReply::ok(Bytes audio, EnvelopeMeta meta) {
    return AudioReply{Kind::ok, std::move(audio), {}, std::move(meta), {}};
}
AudioReply AudioReply::ok(std::filesystem::path file, EnvelopeMeta meta) {
    return AudioReply{Kind::ok, {}, std::move(file), std::move(meta), {}};
}
AudioReply AudioReply::forbidden(std::string message) {
    return AudioReply{Kind::forbidden, {}, {}, {}, std::move(message)};
}
AudioReply AudioReply::notFound(std::string message) {
    return AudioReply{Kind::notFound, {}, {}, {}, std::move(message)};
}

CommandReply CommandReply::forbidden(std::string message) {
    return CommandReply{Kind::forbidden, std::move(message)};
}
CommandReply CommandReply::invalid(std::string message) {
    return CommandReply{Kind::invalid, std::move(message)};
}
CommandReply CommandReply::accepted() { return CommandReply{Kind::accepted, {}}; }

void to_json(Json& j, const Access& access) {
    j = Json{{"mirror", access.mirror}, {"audio", access.audio}, {"edit", access.edit}};
}

void from_json(const Json& j, Access& access) {
    access.mirror = JSONDecoder::boolean(j, "mirror");
    access.audio = JSONDecoder::boolean(j, "audio");
    access.edit = JSONDecoder::boolean(j, "edit");
}

void to_json(Json& j, const Command& command) {
    j = Json{{"id", command.id},
             {"kind", toRaw(command.kind)},
             {"conversation", command.conversation},
             {"created", json::date(command.created)}};
    // A present but empty text is still written, which keeps it distinct from an absent one.
    if (command.text)
        j["text"] = *command.text;
}

void from_json(const Json& j, Command& command) {
    command.id = JSONDecoder::string(j, "id");
    const std::string kind = JSONDecoder::string(j, "kind");
    const auto k = fromRaw<Command::Kind>(kind);
    // badValue() must not return, as k is dereferenced right after it.
    if (!k)
        JSONDecoder::badValue("kind", kind);
    command.kind = *k;
    command.conversation = JSONDecoder::int64(j, "conversation");
    command.text = JSONDecoder::optionalString(j, "text");
    command.created = JSONDecoder::date(j, "created");
}

}  // namespace BoxHTTP

template <>
std::optional<BoxHTTP::Command::Kind> fromRaw<BoxHTTP::Command::Kind>(std::string_view raw) {
    using Kind = BoxHTTP::Command::Kind;
    // This list is kept by hand: a kind missing here can be written but not read back. The
    // comparison is exact, so "trash" matches on the fourth try and "Trash" not at all.
    for (Kind k : {Kind::minutes, Kind::title, Kind::kind, Kind::trash})
        if (BoxHTTP::toRaw(k) == raw)
            return k;
    return std::nullopt;
}

}  // namespace quillmere

std::size_t std::hash<quillmere::BoxHTTP::Access>::operator()(
    const quillmere::BoxHTTP::Access& a) const noexcept {
    return quillmere::hashing::of(a.mirror, a.audio, a.edit);
}

std::size_t std::hash<quillmere::BoxHTTP::Command>::operator()(
    const quillmere::BoxHTTP::Command& c) const noexcept {
    return quillmere::hashing::of(c.id, static_cast<int>(c.kind), c.conversation, c.text,
                                  c.created.secondsSince1970);
}
