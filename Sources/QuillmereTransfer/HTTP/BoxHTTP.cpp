/*
 * Turns the box protocol's requests, answers and records into and out of their wire forms.
 * Requests are normalised on construction so that later lookups can compare plain strings, and
 * failures become small JSON bodies with fixed texts. The record readers are strict about required
 * fields, except that the status reader drops list entries it cannot read. The name checks accept
 * a fixed alphabet and length and return a rebuilt name, so callers should use the result rather
 * than the text they passed in.
 */
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Crypto/Hashing.hpp"

namespace quillmere::BoxHTTP {
namespace {

// Maps ASCII letters only and ignores the locale; all other bytes pass unchanged.
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes one extension at most and matches its case exactly. The result is a view into the
// caller's text.
std::string_view withoutExtension(std::string_view name) {
    constexpr std::string_view ext = ".qmenv";
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext)
        name.remove_suffix(ext.size());
    return name;
}

}  // namespace

// The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
// 18446744073709551615, so the length check replaces an overflow check. Leading zeros count as
// digits: "007" gives 7.
std::optional<std::uint64_t> contentLength(std::string_view value) {
    if (value.empty() || value.size() > 19)
        return std::nullopt;
    std::uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits always fit
    }
    return length;
}

// The parameters hide the members of the same name, so the body must write this->method and
// this->headers to reach the members.
Request::Request(std::string_view method, std::string path,
                 const std::vector<std::pair<std::string, std::string>>& headers, Bytes body)
    : path(std::move(path)), body(std::move(body)) {
    for (char c : method)
        this->method += asciiUpper(c);
    for (const auto& [name, value] : headers) {
        std::string lower;
        for (char c : name)
            lower += asciiLower(c);
        this->headers.emplace(std::move(lower), value);  // the first one met stays
    }
}

// The error_code overload keeps remove from throwing, which in a destructor would end the program.
// A file that is already gone is no problem.
BodyFile::~BodyFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A message that cannot be encoded leaves an empty body, but the status still goes out.
Response Response::error(int status, std::string_view message) {
    return json(status, Json{{"error", std::string(message)}});
}

Response Response::statusBody(int status, std::string_view value) {
    return json(status, Json{{"status", std::string(value)}});
}

Response unreadableCard() { return Response::error(400, "名刺が読めません"); }
Response tooManyRequests() { return Response::error(429, "申し込みが多すぎます"); }
Response busyAnswer() {
    return Response::error(503, "混み合っています。しばらくしてから送ってください");
}

// Starting from an object makes an empty record {} and not null.
void to_json(Json& j, const Routes& routes) {
    j = Json::object();
    if (routes.tailnet)
        j["tailnet"] = *routes.tailnet;
    if (routes.tailnetControl)
        j["tailnetControl"] = *routes.tailnetControl;
    if (routes.directNode)
        j["directNode"] = *routes.directNode;
}

// Every field is assigned, absent ones too, so nothing remains from an earlier use of the same
// object.
void from_json(const Json& j, Routes& routes) {
    routes.tailnet = JSONDecoder::optionalString(j, "tailnet");
    routes.tailnetControl = JSONDecoder::optionalString(j, "tailnetControl");
    routes.directNode = JSONDecoder::optionalString(j, "directNode");
}

// The reader below compares against these same words, so a changed word here changes both
// directions together.
std::string_view toRaw(NotTaken::Outcome outcome) {
    return outcome == NotTaken::Outcome::duplicate ? "duplicate" : "refused";
}

// Replacing bytes is one-way: a name that was not UTF-8 does not read back equal to the original.
void to_json(Json& j, const NotTaken& file) {
    // A file's name is whatever bytes its sender's disk gave it: bytes that are not UTF-8 are
    // shown as U+FFFD, so that the status that carries the list stays JSON.
    const auto shown = [](const std::string& text) { return text::toUtf8(text::toUtf32(text)); };
    j = Json{{"envelope", shown(file.envelope)},
             {"name", shown(file.name)},
             {"outcome", std::string(toRaw(file.outcome))},
             {"at", json::date(file.at)}};
    if (file.reason)
        j["reason"] = shown(*file.reason);
}

// A word that is neither outcome goes to badValue instead of falling back to a default, so an
// unknown outcome is not taken for a refusal.
void from_json(const Json& j, NotTaken& file) {
    file.envelope = JSONDecoder::string(j, "envelope");
    file.name = JSONDecoder::string(j, "name");
    const std::string outcome = JSONDecoder::string(j, "outcome");
    if (outcome == toRaw(NotTaken::Outcome::refused))
        file.outcome = NotTaken::Outcome::refused;
    else if (outcome == toRaw(NotTaken::Outcome::duplicate))
        file.outcome = NotTaken::Outcome::duplicate;
    else
        JSONDecoder::badValue("outcome", outcome);
    file.reason = JSONDecoder::optionalString(j, "reason");
    file.at = JSONDecoder::date(j, "at");
}

// The waiting count is written even when it is 0, because the reader requires it.
void to_json(Json& j, const Status& status) {
    j = Json{{"status", status.status}, {"waiting", status.waiting}};
    if (status.oldest)
        j["oldest"] = json::date(*status.oldest);
    if (!status.notTaken.empty())
        j["notTaken"] = status.notTaken;
}

void from_json(const Json& j, Status& status) {
    status.status = JSONDecoder::string(j, "status");
    status.waiting = JSONDecoder::int64(j, "waiting");
    status.oldest = JSONDecoder::optionalDate(j, "oldest");
    // The loop below appends, so entries from an earlier read into the same object would otherwise
    // stay.
    status.notTaken.clear();
    // Only a help for the user: whatever of it cannot be read must not cost the status, which
    // decides whether the recorder sends at all.
    if (const Json* list = JSONDecoder::optional(j, "notTaken"); list && list->is_array())
        for (const Json& entry : *list) {
            // Caught per entry: if the second of three cannot be read, the first and third are
            // still listed.
            try {
                status.notTaken.push_back(entry.get<NotTaken>());
            } catch (const std::exception&) {
            }
        }
}

// Checks length and alphabet only, not where the hyphens stand. With neither "/" nor "." allowed
// before the extension, the result cannot name another folder.
std::optional<std::string> envelopeName(std::string_view name) {
    const std::string_view rest = withoutExtension(name);
    if (rest.size() != 36)
        return std::nullopt;
    for (char c : rest)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return std::string(rest) + ".qmenv";
}

// "000012-00000034" passes: 15 characters, with the hyphen at index 6 and digits elsewhere. The
// same text with a hyphen at index 5 fails there, as that place needs a digit.
std::optional<std::string> mirrorName(std::string_view name) {
    const std::string_view rest = withoutExtension(name);
    if (rest.size() != 15)
        return std::nullopt;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (i == 6 ? c != '-' : !(c >= '0' && c <= '9'))
            return std::nullopt;
    }
    return std::string(rest) + ".qmenv";
}

}  // namespace quillmere::BoxHTTP

// Covers the same three fields that equality compares; a new field in Routes belongs here as well.
std::size_t std::hash<quillmere::BoxHTTP::Routes>::operator()(
    const quillmere::BoxHTTP::Routes& r) const noexcept {
    return quillmere::hashing::of(r.tailnet, r.tailnetControl, r.directNode);
}

// Uses only the number of files not taken. Statuses that differ just in those entries share a
// hash, which is allowed because equality still tells them apart.
std::size_t std::hash<quillmere::BoxHTTP::Status>::operator()(
    const quillmere::BoxHTTP::Status& s) const noexcept {
    std::optional<double> oldest;
    if (s.oldest)
        oldest = s.oldest->secondsSince1970;
    return quillmere::hashing::of(s.status, s.waiting, oldest, s.notTaken.size());
}
