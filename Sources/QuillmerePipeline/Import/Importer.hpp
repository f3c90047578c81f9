#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "QuillmereCore/Records/SourceKind.hpp"
#include "QuillmereCore/Store/AppSettings.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

class Store;

/// Turns one audio file on disk into a recording of the library: checks the type, refuses content
/// the library already holds (by SHA-256), measures the duration, settles the start time, copies
/// the file into the audio folder by day and registers the recording with a new conversation. A
/// plain value over the shared store; an import runs on the caller's thread, several may run at
/// once (the store keeps the content hash unique). The source file is never changed.
///
///     Importer importer(store);
///     auto ids = importer.importFile(url, "書斎のノートパソコン", SourceKind::watch,
///     store->loadSettings());
class Importer {
public:
    explicit Importer(std::shared_ptr<Store> store);

    /// The row ids the new recording and conversation got.
    struct Result {
        std::int64_t recordingID = 0;
        std::int64_t conversationID = 0;
        bool operator==(const Result&) const = default;
    };

    /// The accepted extensions, lower case, without the dot: wav m4a mp3 flac ogg opus oga aif
    /// aiff caf aac.
    static const std::set<std::string>& audioExtensions();
    /// Whether the lower-cased extension of the last path component is an audio extension. Looks
    /// at the name only.
    static bool isAudio(const std::filesystem::path& url);

    /// Imports `url`. `source` is stored unchanged; `startedAt` absent takes the time written in
    /// the name, else the file's dates (FileNameDate::startDate); `originalName` absent takes the
    /// file's name. Only `retention` and `expireDays` of the settings are read; an `expire`
    /// retention expires `expireDays` days after the import. A `device` import stores no
    /// original path, every other kind the file's absolute path; a `voicememo` import makes a
    /// conversation of kind voicememo, every other kind one of kind conversation.
    ///
    /// Fails with ImportError (unsupported before anything is read; duplicate before anything is
    /// copied; unreadable, also for a folder, a pipe or a device, which are refused before they
    /// are opened for reading; changed when the copy's hash differs from the checked file's), with
    /// std::filesystem::filesystem_error when the file cannot be read or copied, and with DBError
    /// when the store fails. A failed import leaves no copy and no row behind.
    Result importFile(const std::filesystem::path& url, const std::string& source,
                      SourceKind sourceKind, const AppSettings& settings,
                      std::optional<Date> startedAt = std::nullopt, std::int64_t seq = 0,
                      std::optional<std::string> originalName = std::nullopt) const;

    /// The lower-case hexadecimal SHA-256 of the file's bytes, read in 4 MiB pieces. Throws
    /// std::filesystem::filesystem_error when the file cannot be opened or read, and
    /// RegularFile::NotRegular (one of those) when it is not a regular file.
    static std::string sha256(const std::filesystem::path& url);

    const std::shared_ptr<Store>& store() const { return store_; }

    /// Copies a file to a new place; throws when it cannot. The file system's copy by default;
    /// tests put a file that changes in its place.
    using CopyFile =
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
    CopyFile copyFile;

private:
    std::shared_ptr<Store> store_;
};

}  // namespace quillmere
