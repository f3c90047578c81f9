/*
 * Writes a mirror batch as JSON bytes and reads it back. Writing nests one builder per record type
 * inside `jsonData`; reading mirrors it from `fromJSON` down, with each value passing a lookup by
 * key and then a type check. Every failure raised here is a MirrorFormatError, and a batch is
 * returned only once all its parts have been read. Times take their own path through `isoString`
 * and `isoDate`, which handle the fraction of a second apart from the whole seconds.
 */
#include "QuillmereCore/Records/MirrorBatch.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {
namespace {

// Writing.

Json number(double value) {
    // The JSON library would write NaN or infinity as null, which `numberValue` refuses on the
    // reading side, so the error is raised while writing.
    if (!std::isfinite(value))
        throw MirrorFormatError("ミラーに書けない数値があります");
    return value;
}

Json time(Date value) { return MirrorBatch::isoString(value); }

// Leaves the key out instead of writing null; `present` treats both alike when reading.
template <class T> void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = *value;
}

Json segmentJSON(const MirrorSegment& s) {
    Json j = Json::object();
    j["start"] = number(s.start);
    j["end"] = number(s.end);
    putOptional(j, "speaker", s.speaker);
    j["text"] = s.text;
    return j;
}

Json transcriptJSON(const MirrorTranscript& t) {
    Json j = Json::object();
    j["engine"] = t.engine;
    putOptional(j, "model", t.model);
    putOptional(j, "locale", t.locale);
    Json segments = Json::array();
    for (const auto& s : t.segments)
        segments.push_back(segmentJSON(s));
    j["segments"] = std::move(segments);
    return j;
}

Json conversationJSON(const MirrorConversation& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["startedAt"] = time(c.startedAt);
    j["endedAt"] = time(c.endedAt);
    j["speechSeconds"] = number(c.speechSeconds);
    putOptional(j, "title", c.title);
    putOptional(j, "summary", c.summary);
    putOptional(j, "minutes", c.minutes);
    // An empty map is still written, as {}, and reads back as an empty map, so it stays distinct
    // from an absent one.
    if (c.minutesByEngine) {
        Json byEngine = Json::object();
        for (const auto& [engine, text] : *c.minutesByEngine)
            byEngine[engine] = text;
        j["minutesByEngine"] = std::move(byEngine);
    }
    j["kind"] = c.kind;
    putOptional(j, "locale", c.locale);
    j["source"] = c.source;
    j["updatedAt"] = time(c.updatedAt);
    Json transcripts = Json::array();
    for (const auto& t : c.transcripts)
        transcripts.push_back(transcriptJSON(t));
    j["transcripts"] = std::move(transcripts);
    return j;
}

// Reading. Every accessor names the key it failed on, so that a broken batch can be told apart
// in a problem report.

[[noreturn]] void fail(std::string_view what, std::string_view key) {
    // For a `seq` of "x" the text ends in: 整数ではありません "seq".
    throw MirrorFormatError("ミラーのデータを読めません: " + std::string(what) + " \"" +
                            std::string(key) + "\"");
}

// Returns a reference into `object`, which must outlive it. A null value counts as found here and
// is refused by the type check that follows.
const Json& required(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end())
        fail("キーがありません", key);
    return *it;
}

/// Absent for a missing key or null.
const Json* present(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// The parser holds non-negative integers as unsigned and negative ones as signed, hence the two
// branches. 9223372036854775808 is one above the signed maximum and is refused instead of wrapping
// to a negative number. A value written as 3.0 is a floating-point number and is refused too.
std::int64_t integerValue(const Json& value, std::string_view key) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail("整数が大きすぎます", key);
        return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer())
        fail("整数ではありません", key);
    return value.get<std::int64_t>();
}

double numberValue(const Json& value, std::string_view key) {
    // Integers pass as well: 12 reads as 12.0.
    if (!value.is_number())
        fail("数値ではありません", key);
    return value.get<double>();
}

std::string stringValue(const Json& value, std::string_view key) {
    if (!value.is_string())
        fail("文字列ではありません", key);
    return value.get<std::string>();
}

bool boolValue(const Json& value, std::string_view key) {
    if (!value.is_boolean())
        fail("真偽値ではありません", key);
    return value.get<bool>();
}

// A value that is not a string is reported by key, but a string that is no time is reported by its
// own text.
Date timeValue(const Json& value, std::string_view key) {
    const std::string text = stringValue(value, key);
    auto date = MirrorBatch::isoDate(text);
    if (!date)
        throw MirrorFormatError("ISO 8601 の日時ではありません: " + text);
    return *date;
}

// Hands back the same reference it checked, so callers can loop over the result or look up keys
// without a copy.
const Json& objectValue(const Json& value, std::string_view key) {
    if (!value.is_object())
        fail("オブジェクトではありません", key);
    return value;
}

const Json& arrayValue(const Json& value, std::string_view key) {
    if (!value.is_array())
        fail("配列ではありません", key);
    return value;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    if (const Json* v = present(object, key))
        return stringValue(*v, key);
    return std::nullopt;
}

MirrorSegment readSegment(const Json& j) {
    objectValue(j, "segments");
    MirrorSegment s;
    s.start = numberValue(required(j, "start"), "start");
    s.end = numberValue(required(j, "end"), "end");
    s.speaker = optionalString(j, "speaker");
    s.text = stringValue(required(j, "text"), "text");
    return s;
}

MirrorTranscript readTranscript(const Json& j) {
    objectValue(j, "transcripts");
    MirrorTranscript t;
    t.engine = stringValue(required(j, "engine"), "engine");
    t.model = optionalString(j, "model");
    t.locale = optionalString(j, "locale");
    for (const auto& s : arrayValue(required(j, "segments"), "segments"))
        t.segments.push_back(readSegment(s));
    return t;
}

MirrorConversation readConversation(const Json& j) {
    objectValue(j, "conversations");
    MirrorConversation c;
    c.id = integerValue(required(j, "id"), "id");
    c.startedAt = timeValue(required(j, "startedAt"), "startedAt");
    c.endedAt = timeValue(required(j, "endedAt"), "endedAt");
    c.speechSeconds = numberValue(required(j, "speechSeconds"), "speechSeconds");
    c.title = optionalString(j, "title");
    c.summary = optionalString(j, "summary");
    c.minutes = optionalString(j, "minutes");
    // Null and a missing key both leave the map absent; any other value must be an object whose
    // values are all strings. A value of the wrong type is reported under "minutesByEngine", not
    // under the engine's name.
    if (const Json* byEngine = present(j, "minutesByEngine")) {
        std::map<std::string, std::string> map;
        for (const auto& [engine, text] : objectValue(*byEngine, "minutesByEngine").items())
            map[engine] = stringValue(text, "minutesByEngine");
        c.minutesByEngine = std::move(map);
    }
    c.kind = stringValue(required(j, "kind"), "kind");
    c.locale = optionalString(j, "locale");
    c.source = stringValue(required(j, "source"), "source");
    c.updatedAt = timeValue(required(j, "updatedAt"), "updatedAt");
    for (const auto& t : arrayValue(required(j, "transcripts"), "transcripts"))
        c.transcripts.push_back(readTranscript(t));
    return c;
}

MirrorDeletion readDeletion(const Json& j) {
    objectValue(j, "deleted");
    // Braced initializers run left to right, so a fault in `id` is reported before one in `at`.
    return {integerValue(required(j, "id"), "id"), timeValue(required(j, "at"), "at")};
}

// True for empty text, so `isoDate` tests for emptiness separately.
bool allDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

// The format version is no parameter: a new batch keeps the default 1, and `fromJSON` overwrites
// it afterwards.
MirrorBatch::MirrorBatch(std::string library, std::int64_t generation, std::int64_t seq, bool reset,
                         std::int64_t scopeDays, std::optional<std::int64_t> aiDays,
                         std::vector<MirrorConversation> conversations,
                         std::vector<MirrorDeletion> deleted, Date created)
    : library(std::move(library)), generation(generation), seq(seq), reset(reset),
      scopeDays(scopeDays), aiDays(aiDays), conversations(std::move(conversations)),
      deleted(std::move(deleted)), created(created) {}

std::vector<std::uint8_t> MirrorBatch::jsonData() const {
    Json j = Json::object();
    j["v"] = v;
    j["library"] = library;
    j["generation"] = generation;
    j["seq"] = seq;
    j["reset"] = reset;
    j["scopeDays"] = scopeDays;
    putOptional(j, "aiDays", aiDays);
    Json list = Json::array();
    for (const auto& c : conversations)
        list.push_back(conversationJSON(c));
    j["conversations"] = std::move(list);
    Json gone = Json::array();
    for (const auto& d : deleted)
        gone.push_back(Json{{"id", d.id}, {"at", time(d.at)}});
    j["deleted"] = std::move(gone);
    j["created"] = time(created);
    // The library's Json keeps object keys in byte order, which is the order the format needs.
    const std::string text = json::compact(j);
    return {text.begin(), text.end()};
}

MirrorBatch MirrorBatch::fromJSON(std::span<const std::uint8_t> data) {
    // Views the bytes as characters without copying them; the returned batch owns its own strings.
    return fromJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

MirrorBatch MirrorBatch::fromJSON(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed)
        throw MirrorFormatError("ミラーのデータが JSON ではありません");
    // `j` refers into `parsed`, which has to stay alive until the batch is built.
    const Json& j = objectValue(*parsed, "batch");
    std::vector<MirrorConversation> conversations;
    for (const auto& c : arrayValue(required(j, "conversations"), "conversations"))
        conversations.push_back(readConversation(c));
    std::vector<MirrorDeletion> deleted;
    for (const auto& d : arrayValue(required(j, "deleted"), "deleted"))
        deleted.push_back(readDeletion(d));
    std::optional<std::int64_t> aiDays;
    if (const Json* a = present(j, "aiDays"))
        aiDays = integerValue(*a, "aiDays");
    // The order in which constructor arguments are evaluated is unspecified in C++, so with
    // several broken keys here, which one the error names may differ between compilers.
    MirrorBatch batch(
        stringValue(required(j, "library"), "library"),
        integerValue(required(j, "generation"), "generation"),
        integerValue(required(j, "seq"), "seq"), boolValue(required(j, "reset"), "reset"),
        integerValue(required(j, "scopeDays"), "scopeDays"), aiDays, std::move(conversations),
        std::move(deleted), timeValue(required(j, "created"), "created"));
    // Taken without a range check, so a batch of another version still comes back if its keys fit.
    batch.v = integerValue(required(j, "v"), "v");
    return batch;
}

// Splits the time into whole seconds, formatted by `Date`, and microseconds, which are put in
// before the "Z".
std::string MirrorBatch::isoString(Date time) {
    const double t = time.secondsSince1970;
    if (!std::isfinite(t))
        throw MirrorFormatError("ミラーに書けない日時があります");
    // Rounding down, not toward zero, keeps the fraction non-negative before 1970: −0.25 becomes
    // second −1 plus 750,000 microseconds, written 1969-12-31T23:59:59.750000Z.
    double s = std::floor(t);
    // std::round rounds halves away from zero.
    auto micros = static_cast<long long>(std::round((t - s) * 1'000'000.0));
    // A fraction such as 0.9999996 rounds to 1,000,000, which would take seven digits. The carry
    // turns 12.9999996 into second 13 with 0 microseconds.
    if (micros > 999'999) {
        s += 1;
        micros -= 1'000'000;
    }
    std::string whole = Date(s).iso8601();
    whole.pop_back();  // the "Z"
    char fraction[32];
    // The zero padding carries the place value: 250 microseconds must become .000250, as .250
    // would read as a quarter of a second.
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", micros);
    return whole + fraction;
}

// Cuts the fraction out, parses what is left and adds the fraction back. From
// "2026-01-05T09:30:00.25+09:00" the digits are "25" and the rest is "2026-01-05T09:30:00+09:00";
// the result is that time plus 0.25 seconds.
std::optional<Date> MirrorBatch::isoDate(std::string_view text) {
    // The fraction is read apart from the date-time, so that any number of digits is taken.
    const auto stop = text.find('.');
    if (stop == std::string_view::npos)
        return Date::fromISO8601(text);
    // `end` stops at the first character after the digits, where the "Z" or the offset begins.
    std::size_t end = stop + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    const std::string_view digits = text.substr(stop + 1, end - stop - 1);
    if (digits.empty() || !allDigits(digits))
        return std::nullopt;
    // `from_chars` ignores the locale, so the full stop is the decimal sign everywhere. It must
    // also consume the whole text, or the time is refused.
    const std::string fractionText = "0." + std::string(digits);
    double fraction = 0;
    const char* last = fractionText.data() + fractionText.size();
    const auto [parsedEnd, error] = std::from_chars(fractionText.data(), last, fraction);
    if (error != std::errc() || parsedEnd != last)
        return std::nullopt;
    const std::string rest = std::string(text.substr(0, stop)) + std::string(text.substr(end));
    // Catches a second full stop, as in "00.25.5Z", before the rest is parsed.
    if (rest.find('.') != std::string::npos)
        return std::nullopt;
    auto whole = Date::fromISO8601(rest);
    if (!whole)
        return std::nullopt;
    // The fraction counts forward from the whole second, also before 1970, which matches the
    // rounding down in `isoString`.
    return whole->adding(fraction);
}

}  // namespace quillmere
