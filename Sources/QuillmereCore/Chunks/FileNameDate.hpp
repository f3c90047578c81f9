#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The recording time that recorders, phones and voice memos write into their file names, with
/// the file's own dates as the fallback. Keeps no state.
class FileNameDate {
public:
    FileNameDate() = delete;

    /// The dates the file system keeps for a file; either may be unknown.
    struct FileDates {
        std::optional<Date> created;
        std::optional<Date> modified;
        bool operator==(const FileDates&) const = default;
    };
    using DateReader = std::function<FileDates(const std::filesystem::path&)>;

    /// The first date and time of the form year (20xx), month, day, hour, minute, second in the
    /// name (no extension), as local time; absent when there is none or a part is out of range.
    static std::optional<Date> parse(std::string_view name);

    /// When the audio file started: the time in its name (the given one, else the file's own),
    /// else its creation date, else its modification date minus the duration, else now.
    static Date startDate(const std::filesystem::path& file, const std::optional<std::string>& name,
                          double duration);
    /// The same with the file dates read by `readDates` instead of the file system.
    static Date startDate(const std::filesystem::path& file, const std::optional<std::string>& name,
                          double duration, const DateReader& readDates);

    /// Birth and modification time from `statx`; a file system without birth times gives no
    /// creation date, an unreadable file neither date.
    static FileDates fileDates(const std::filesystem::path& file);

    /// The name without the extension of its last path component.
    static std::string removingExtension(std::string_view name);
};

}  // namespace quillmere
