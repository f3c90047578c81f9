#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"

/// HTTP protocol version 1 between recorders and their library: constants, the records between
/// the library's HTTP server and its router, the routes and status records, and the name checks
/// that guard every file name taken from a URL.
namespace quillmere::BoxHTTP {

/// First path component of every route, and the "v" entry of the Bonjour advertisement.
inline constexpr std::string_view version = "v1";
/// Default TCP port of the library's server, and the port added to an address without one.
inline constexpr std::uint16_t defaultPort = 8124;
inline constexpr std::string_view bonjourType = "_quillmere._tcp";
/// Largest request body the server reads and largest envelope the router stores (200 MiB).
inline constexpr std::int64_t maxEnvelope = 209'715'200;
/// Largest distance in seconds between a request's signing time and the library's clock.
inline constexpr double clockSkew = 300;
/// Pending pairing requests at which the library refuses a further one.
inline constexpr int maxPendingRequests = 30;

/// The value of a Content-Length field, read the one way both the server and the head check read
/// it: 1 to 19 decimal digits and nothing else (no sign, no white space, no list). Anything else
/// is absent, and the request is answered 400: a reader that took "+3" or "3, 3" would let the
/// head's signature cover another length than the one the body is read with.
std::optional<std::uint64_t> contentLength(std::string_view value);
/// The error text of a request whose Content-Length cannot be read.
inline constexpr std::string_view unreadableLength = "Content-Length が読めません";

/// One parsed HTTP request as the server hands it to the router.
struct Request {
    std::string method;                          // upper-cased
    std::string path;                            // the target as received, query included
    std::map<std::string, std::string> headers;  // names lower-cased, values unchanged
    Bytes body;

    Request() = default;
    /// Upper-cases the method and lower-cases every header name; of two names that differ
    /// only in case, the value met first is kept.
    Request(std::string_view method, std::string path,
            const std::vector<std::pair<std::string, std::string>>& headers, Bytes body = {});

    bool operator==(const Request&) const = default;
};

/// An answer's body kept in a file instead of memory (a sealed conversation's audio), sent from
/// it piece by piece. The file belongs to the answer: it is removed when the last holder lets
/// go, whether the answer was taken whole or the connection dropped.
struct BodyFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> digest{};  // SHA-256 of the file's bytes

    BodyFile(std::filesystem::path path, std::uint64_t size,
             const std::array<std::uint8_t, 32>& digest)
        : path(std::move(path)), size(size), digest(digest) {}
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile();
};

/// One answer of the router.
struct Response {
    static constexpr std::string_view jsonContentType = "application/json; charset=utf-8";
    static constexpr std::string_view octetStream = "application/octet-stream";

    int status = 200;
    std::string contentType;
    Bytes body;
    /// When set, the body is this file's bytes and `body` is empty.
    std::shared_ptr<const BodyFile> bodyFile;
    /// Header fields besides Content-Type, names as sent: the router's answer authentication.
    std::map<std::string, std::string> headers;

    Response() = default;
    /// Raw bytes with their content type, taken as they are.
    Response(int status, Bytes data, std::string_view contentType = octetStream)
        : status(status), contentType(contentType), body(std::move(data)) {}

    /// Any value with a JSON form, in the box style with the JSON content type. When the value
    /// cannot be encoded the body is empty; status and content type stay.
    template <class T> static Response json(int status, const T& value) {
        Response r(status, {}, jsonContentType);
        try {
            r.body = JSONEncoder::box().data(value);
        } catch (const std::exception&) {
            r.body.clear();
        }
        return r;
    }

    /// The error body of every failure: {"error": message}.
    static Response error(int status, std::string_view message);
    /// A small success body: {"status": value}, for "requested", "approved" and "accepted".
    static Response statusBody(int status, std::string_view value);

    /// The body's length, in memory or in its file.
    std::uint64_t bodySize() const { return bodyFile ? bodyFile->size : body.size(); }

    bool operator==(const Response&) const = default;
};

/// The pairing handler's two fixed answers.
Response unreadableCard();   // 400 {"error": "名刺が読めません"}
Response tooManyRequests();  // 429 {"error": "申し込みが多すぎます"}
Response busyAnswer();  // 503 {"error": "混み合っています。しばらくしてから送ってください"}

/// How a recorder can reach the library outside the local network (GET /v1/routes). Only the
/// fields present are written; each key is read if present, so {} is a valid record.
struct Routes {
    std::optional<std::string> tailnet;         // "host:port" on the overlay network
    std::optional<std::string> tailnetControl;  // the overlay's control server, if named
    std::optional<std::string> directNode;      // the direct carrier's node code ("directNode")
    bool operator==(const Routes&) const = default;
};

/// A file the sender sent that the library did not take in, as the status answer lists it.
struct NotTaken {
    enum class Outcome { refused, duplicate };
    std::string envelope;  // the upload's name: one upload, one entry
    std::string name;      // the file's name as the sender sent it
    Outcome outcome = Outcome::refused;
    std::optional<std::string> reason;  // refused: why, in the library's words
    Date at;                            // when the library decided, on its clock
    bool operator==(const NotTaken&) const = default;
};

/// "refused", "duplicate".
std::string_view toRaw(NotTaken::Outcome outcome);

/// A sender's state on the library (GET /v1/status). "status" and "waiting" are required;
/// "oldest" and "notTaken" are written only when there is something to say. The sender's
/// reader takes what it knows and passes over every other key, so a library may add keys
/// without an older recorder failing.
struct Status {
    std::string status;          // "none", "requested" or "approved"
    std::int64_t waiting = 0;    // envelope files of the sender still in its inbox
    std::optional<Date> oldest;  // creation time of the oldest of them
    /// The sender's recent files that the library refused or already had, newest first. An
    /// entry that cannot be read (an outcome of a later library, a missing field) is passed
    /// over, and so is a value that is no list: the status itself never fails on them.
    std::vector<NotTaken> notTaken;
    bool operator==(const Status&) const = default;
};

void to_json(Json& j, const Routes& routes);
void from_json(const Json& j, Routes& routes);
void to_json(Json& j, const NotTaken& file);
void from_json(const Json& j, NotTaken& file);
void to_json(Json& j, const Status& status);
void from_json(const Json& j, Status& status);

/// The stored file name of an uploaded envelope: 36 characters of "-" and lower-case
/// hexadecimal digits, with or without ".qmenv", returned with ".qmenv"; absent otherwise.
std::optional<std::string> envelopeName(std::string_view name);
/// The file name of a mirror batch: six digits, "-", eight digits, with or without ".qmenv",
/// returned with ".qmenv"; absent otherwise.
std::optional<std::string> mirrorName(std::string_view name);

}  // namespace quillmere::BoxHTTP

template <> struct std::hash<quillmere::BoxHTTP::Routes> {
    std::size_t operator()(const quillmere::BoxHTTP::Routes& routes) const noexcept;
};
template <> struct std::hash<quillmere::BoxHTTP::Status> {
    std::size_t operator()(const quillmere::BoxHTTP::Status& status) const noexcept;
};
