#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"

/// The records of a recorder's remote requests (access rights, audio, commands) and the
/// handlers through which the library's router hands them to the receiving service.
namespace quillmere::BoxHTTP {

/// The rights of one device; all three keys are required when read.
struct Access {
    bool mirror = false;  // the library mirrors its conversations to this device
    bool audio = false;   // the device may fetch conversation audio
    bool edit = false;    // the device may send commands
    bool operator==(const Access&) const = default;
};

/// One remote request of a device, sealed as the payload of a command envelope. In lists a
/// command is identified by its `id`.
struct Command {
    enum class Kind { minutes, title, kind, trash };

    std::string id;  // a random UUID in lower case, made by the recorder
    Kind kind = Kind::minutes;
    std::int64_t conversation = 0;    // the library's id of the conversation
    std::optional<std::string> text;  // the argument; left out of the JSON when absent
    Date created;

    bool operator==(const Command&) const = default;
};

/// "minutes", "title", "kind", "trash".
std::string_view toRaw(Command::Kind kind);

/// The audio handler's answer: exactly one of ok (the bytes, or the file holding them, and the
/// metadata to seal them with), forbidden or notFound (each with the message for the error
/// body).
struct AudioReply {
    enum class Kind { ok, forbidden, notFound };
    Kind kind = Kind::notFound;
    Bytes audio;
    /// When not empty, the audio is this file's bytes and `audio` is empty: the router then
    /// seals it piece by piece instead of holding it.
    std::filesystem::path file;
    EnvelopeMeta meta;
    std::string message;

    static AudioReply ok(Bytes audio, EnvelopeMeta meta);
    static AudioReply ok(std::filesystem::path file, EnvelopeMeta meta);
    static AudioReply forbidden(std::string message);
    static AudioReply notFound(std::string message);
    bool operator==(const AudioReply&) const = default;
};

/// The command handler's answer: forbidden or invalid with a message, or accepted.
struct CommandReply {
    enum class Kind { forbidden, invalid, accepted };
    Kind kind = Kind::accepted;
    std::string message;

    static CommandReply forbidden(std::string message);
    static CommandReply invalid(std::string message);
    static CommandReply accepted();
    bool operator==(const CommandReply&) const = default;
};

/// The handlers that the receiving service gives the router, each called on the HTTP server's
/// queue with the verified sender id. The router holds them by value and keeps no result.
struct Remote {
    std::function<Access(const std::string& sender)> access;
    std::function<AudioReply(const std::string& sender, std::int64_t conversation)> audio;
    std::function<CommandReply(const std::string& sender, const Command& command)> command;
};

void to_json(Json& j, const Access& access);
void from_json(const Json& j, Access& access);
/// "id", "kind", "conversation" and "created" are required; a kind outside the four texts is
/// a `JSONError`; a missing "text" reads as absent.
void to_json(Json& j, const Command& command);
void from_json(const Json& j, Command& command);

}  // namespace quillmere::BoxHTTP

namespace quillmere {
template <class E> std::optional<E> fromRaw(std::string_view);
template <>
std::optional<BoxHTTP::Command::Kind> fromRaw<BoxHTTP::Command::Kind>(std::string_view raw);
}  // namespace quillmere

template <> struct std::hash<quillmere::BoxHTTP::Access> {
    std::size_t operator()(const quillmere::BoxHTTP::Access& access) const noexcept;
};
template <> struct std::hash<quillmere::BoxHTTP::Command> {
    std::size_t operator()(const quillmere::BoxHTTP::Command& command) const noexcept;
};
