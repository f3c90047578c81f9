#include "QuillmerePipeline/Import/Importer.hpp"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereCore/Chunks/FileNameDate.hpp"
#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/DiagnosticLog.hpp"
#include "QuillmereCore/System/RegularFile.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t hashPiece = 4 * 1024 * 1024;
constexpr double secondsPerDay = 86400;
/// Times a clash on the origin is retried when another import took the free number first.
constexpr int originRetries = 8;

std::int64_t nextSeq(std::int64_t seq) {
    if (seq == std::numeric_limits<std::int64_t>::max())
        throw std::overflow_error("recording number out of range");
    return seq + 1;
}

/// The lower-cased extension without its dot; empty when the name has none.
std::string extensionOf(const fs::path& url) {
    const std::string ext = url.filename().extension().string();
    return ext.size() > 1 ? text::lowercased(ext.substr(1)) : std::string();
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

constexpr const char* notAFile = "ふつうのファイルではありません";

/// Whether the audio library's failure lies in the file's content, so that reading the same
/// bytes again fails again; a want of memory, a disk fault or missing rights do not.
bool contentAtFault(const FFmpegError& error) {
    for (const int code : {ENOMEM, EIO, ENOSPC, EDQUOT, EROFS, EACCES, EPERM, ENOENT, EISDIR})
        if (error.code() == -code)
            return false;
    return true;
}

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

/// Copies by plain reads and writes, so that a failed write reports its own errno: the standard
/// copy turns a short write on a full disk into EIO, and the user would never hear the disk is
/// full.
void copyKeepingErrors(const fs::path& from, const fs::path& to) {
    FileCloser source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0)
        throwErrno("ファイルを読めません", from);
    FileCloser target{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (target.fd < 0)
        throwErrno("ファイルを書けません", to);
    std::vector<char> piece(hashPiece);
    for (;;) {
        const ssize_t n = ::read(source.fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("ファイルを読めません", from);
        }
        if (n == 0)
            break;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::write(target.fd, piece.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("ファイルを書けません", to);
            }
            written += w;
        }
    }
    if (::fsync(target.fd) != 0)
        throwErrno("ファイルを書けません", to);
    const int fd = target.fd;
    target.fd = -1;
    if (::close(fd) != 0)
        throwErrno("ファイルを書けません", to);
}

}  // namespace

Importer::Importer(std::shared_ptr<Store> store)
    : copyFile(&copyKeepingErrors), store_(std::move(store)) {}

const std::set<std::string>& Importer::audioExtensions() {
    static const std::set<std::string> extensions{"wav", "m4a", "mp3",  "flac", "ogg", "opus",
                                                  "oga", "aif", "aiff", "caf",  "aac"};
    return extensions;
}

bool Importer::isAudio(const fs::path& url) {
    return audioExtensions().count(extensionOf(url)) > 0;
}

namespace {

std::string sha256Of(const RegularFile& file, const fs::path& url) {
    crypto::SHA256 digest;
    std::vector<std::uint8_t> piece(hashPiece);
    for (;;) {
        const ssize_t n = ::read(file.fd(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("ファイルを読めません", url);
        }
        if (n == 0)
            break;
        digest.update(ByteView(piece.data(), static_cast<std::size_t>(n)));
    }
    const auto bytes = digest.finish();
    return crypto::hex(ByteView(bytes.data(), bytes.size()));
}

}  // namespace

std::string Importer::sha256(const fs::path& url) { return sha256Of(RegularFile(url), url); }

Importer::Result Importer::importFile(const fs::path& url, const std::string& source,
                                      SourceKind sourceKind, const AppSettings& settings,
                                      std::optional<Date> startedAt, std::int64_t seq,
                                      std::optional<std::string> originalName) const {
    const std::string name = originalName ? *originalName : url.filename().string();
    const std::string extension = extensionOf(url);
    if (!audioExtensions().count(extension))
        throw ImportError::unsupported(name);

    // Checked before anything opens it by name: a pipe named like audio would hold a reader
    // until some writer came, and a folder is no file to hash.
    std::string hash;
    try {
        hash = sha256Of(RegularFile(url), url);
    } catch (const RegularFile::NotRegular&) {
        throw ImportError::unreadable(name, notAFile, false);
    }
    if (store_->recording(std::string_view(hash)))
        throw ImportError::duplicate(name);

    double duration = 0;
    try {
        duration = AudioStitcher::duration(url);
    } catch (const FFmpegError& error) {
        // The user reads why in our words; the library's own line stays in the log.
        DiagnosticLog::write("取り込めませんでした（" + name + "）: " + error.detail());
        throw ImportError::unreadable(name, error.description(), contentAtFault(error));
    } catch (const CaptureError& error) {
        throw ImportError::unreadable(name, error.description());
    }

    const Date start = startedAt ? *startedAt : FileNameDate::startDate(url, name, duration);
    const std::string relative = AppPaths::dayDirectory(start) + "/" +
                                 text::lowercased(UUID::random().string()) + "." + extension;
    const fs::path destination = store_->paths.audio() / relative;
    fs::create_directories(destination.parent_path());
    try {
        copyFile(url, destination);
        // The copy is what the library keeps, so its bytes are what the hash must describe.
        if (sha256(destination) != hash)
            throw ImportError::changed(name);
    } catch (...) {
        removeQuietly(destination);
        throw;
    }

    Store::NewRecording recording;
    recording.source = source;
    recording.sourceKind = sourceKind;
    recording.originalName = name;
    if (sourceKind != SourceKind::device)
        recording.originalPath = fs::absolute(url).string();
    recording.startedAt = start;
    recording.seq = seq;
    recording.duration = duration;
    recording.audioPath = relative;
    recording.audioFormat = extension;
    recording.sha256 = hash;
    recording.retention = settings.retention;
    if (settings.retention == Retention::expire)
        recording.expiresAt =
            store_->clock().adding(static_cast<double>(settings.expireDays) * secondsPerDay);
    recording.kind = sourceKind == SourceKind::voicememo ? ConversationKind::voicememo
                                                         : ConversationKind::conversation;
    try {
        // Another file with the same origin (files copied within one second share their start)
        // is a different recording: it takes the next free number of that start instead of
        // being refused. A second import of this very file racing with this one ends as the
        // duplicate it is.
        while (store_->hasRecording(source, start, recording.seq))
            recording.seq = nextSeq(recording.seq);
        for (int attempt = 0;; ++attempt) {
            try {
                const auto inserted = store_->insertRecording(recording);
                return {inserted.recordingID, inserted.conversationID};
            } catch (const DBError& error) {
                if (error.message().find("recordings.sha256") != std::string::npos)
                    throw ImportError::duplicate(name);
                if (attempt >= originRetries ||
                    error.message().find("recordings.seq") == std::string::npos)
                    throw;
                recording.seq = nextSeq(recording.seq);
            }
        }
    } catch (...) {
        removeQuietly(destination);
        throw;
    }
}

}  // namespace quillmere
