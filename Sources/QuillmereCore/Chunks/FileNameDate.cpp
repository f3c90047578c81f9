/*
 * Works out when a recording began. The shorter `startDate` hands `fileDates` as the reader to the
 * longer one, which strips the extension, lets `parse` look for a timestamp in the rest and asks
 * the reader only when none is found, so a name with a usable time costs no file access. The
 * compiled pattern is the only state shared between calls.
 */
#include "QuillmereCore/Chunks/FileNameDate.hpp"

#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

namespace {

// ICU's \d takes every Unicode decimal digit; the groups below are then read as plain decimal
// numbers, so a name written in other digits matches but yields no time.
constexpr const char* pattern =
    R"((20\d{2})[-_]?(\d{2})[-_]?(\d{2})[ _T-]?(\d{2})[-_.:]?(\d{2})[-_.:]?(\d{2}))";

// Built on the first call, and the initialisation of a local static is thread-safe. If compiling
// fails, the null pointer stays for the life of the process and `parse` then finds no time in any
// name. The pattern itself is immutable, and `parse` makes its own matcher per call.
const icu::RegexPattern* compiledPattern() {
    static const std::unique_ptr<icu::RegexPattern> compiled = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        if (U_FAILURE(status))
            p.reset();
        return p;
    }();
    return compiled.get();
}

std::optional<Date> dateOf(const struct statx_timestamp& t) {
    return Date(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
}

}  // namespace

std::optional<Date> FileNameDate::parse(std::string_view name) {
    const icu::RegexPattern* compiled = compiledPattern();
    if (!compiled)
        return std::nullopt;
    // The matcher keeps a reference to this string instead of a copy, so it has to be a named
    // variable that outlives the matcher.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher)
        return std::nullopt;
    // The match may start anywhere in the name: "REC_20240131-093005" gives 2024, 01, 31, 09, 30,
    // 05. Only the first match is looked at.
    if (!matcher->find(status) || U_FAILURE(status))
        return std::nullopt;

    std::vector<std::int64_t> numbers;
    for (int32_t group = 1; group <= 6; ++group) {
        icu::UnicodeString text = matcher->group(group, status);
        if (U_FAILURE(status))
            return std::nullopt;
        std::string utf8;
        text.toUTF8String(utf8);
        // A group that does not parse is left out, which shifts the later ones, so the indexes
        // below are valid only once the count is known to be six.
        if (auto n = numbers::parseInt64(utf8))
            numbers.push_back(*n);
    }
    if (numbers.size() != 6)
        return std::nullopt;
    const std::int64_t year = numbers[0], month = numbers[1], day = numbers[2], hour = numbers[3],
                       minute = numbers[4], second = numbers[5];
    // Hour, minute and second need no lower bound because two matched digits cannot be negative. A
    // leap second written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    // As for any date built from components, a day the month does not have rolls over into the
    // next month.
    return LocalZone::date(year, static_cast<int>(month), static_cast<int>(day),
                           static_cast<int>(hour), static_cast<int>(minute),
                           static_cast<int>(second));
}

std::string FileNameDate::removingExtension(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
    // "dir/take.m4a" becomes "dir/take", but "2024.01/take" stays whole: its last dot is at 4,
    // before the last component, which starts at 8.
    const std::size_t dot = name.rfind('.');
    // A name that only starts with a dot (".hidden") has no extension.
    if (dot == std::string_view::npos || dot <= componentStart)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

FileNameDate::FileDates FileNameDate::fileDates(const std::filesystem::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0)
        return {};
    FileDates dates;
    // The call can succeed without filling every requested field; the mask tells which ones hold a
    // value.
    if (info.stx_mask & STATX_BTIME)
        dates.created = dateOf(info.stx_btime);
    if (info.stx_mask & STATX_MTIME)
        dates.modified = dateOf(info.stx_mtime);
    return dates;
}

Date FileNameDate::startDate(const std::filesystem::path& file,
                             const std::optional<std::string>& name, double duration) {
    return startDate(file, name, duration, &FileNameDate::fileDates);
}

Date FileNameDate::startDate(const std::filesystem::path& file,
                             const std::optional<std::string>& name, double duration,
                             const DateReader& readDates) {
    const std::string base = removingExtension(name ? *name : file.filename().string());
    if (auto fromName = parse(base))
        return *fromName;
    const FileDates dates = readDates(file);
    if (dates.created)
        return *dates.created;
    // The modification time marks the end of writing, so the length is taken off: modified at
    // 10:30:00 with a duration of 600 gives 10:20:00.
    if (dates.modified)
        return dates.modified->adding(-duration);
    return Date::now();
}

}  // namespace quillmere
