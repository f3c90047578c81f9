// Receiving one envelope: a file becomes a recording through the importer, a chunk a chunk row
// with its audio under the audio folder. The envelope goes only once its content is in the
// library, so every failure leaves it for the next pass.

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

/// Deletes the file when the scope ends, however it ends.
struct RemoveOnExit {
    fs::path file;
    ~RemoveOnExit() { removeQuietly(file); }
};

/// Writes the bytes into a new file, never into one that is there already or through a link in
/// its place.
void writeNewFile(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fs::filesystem_error("write", file, std::error_code(errno, std::generic_category()));
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            throw fs::filesystem_error("write", file,
                                       std::error_code(code, std::generic_category()));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw fs::filesystem_error("write", file, std::error_code(errno, std::generic_category()));
}

/// Puts a written file at its place in the audio folder: renamed, or, when the audio folder is
/// on another file system, copied over whatever stands there and the original removed.
void moveIntoPlace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return;
    if (ec != std::errc::cross_device_link)
        throw fs::filesystem_error("cannot move file", from, to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    removeQuietly(from);
}

/// Why a file was refused, in the words the sender is shown: the reader's reason, or that its
/// format is none the library takes.
std::string refusalReason(const ImportError& error) {
    if (error.kind() == ImportError::Kind::unsupported)
        return "対応していない形式です";
    return error.reason().empty() ? std::string("音声として読めません") : error.reason();
}

std::string newFileName(const std::string& extension) {
    return text::lowercased(UUID::random().string()) + "." + extension;
}

}  // namespace

std::string InboxReceiver::fileExtension(const EnvelopeMeta& meta) {
    if (meta.ext.empty())
        return "m4a";
    // The sender's text becomes part of file names in the library: only short plain names.
    std::string lowered = meta.ext;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const bool plain =
        lowered.size() <= 10 && std::all_of(lowered.begin(), lowered.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
    if (!plain)
        throw TransferError::badEnvelope("使えない拡張子です");
    return lowered;
}

void InboxReceiver::noteSentFile(const Device& device, const fs::path& envelope,
                                 const EnvelopeMeta& meta, SentFile::Outcome outcome,
                                 std::optional<std::string> reason) {
    SentFile file;
    file.deviceID = device.id;
    file.envelope = envelope.filename().string();
    // The sender's text, kept only to be shown back: never part of a path or a statement.
    file.name = text::graphemePrefix(meta.name, sentNameLength);
    file.outcome = outcome;
    file.reason = std::move(reason);
    file.at = clock_();
    store_->noteSentFile(file);
}

void InboxReceiver::noteSentFileQuietly(const Device& device, const fs::path& envelope,
                                        const EnvelopeMeta& meta, SentFile::Outcome outcome) {
    try {
        noteSentFile(device, envelope, meta, outcome);
    } catch (const std::exception&) {
    }
}

std::vector<BoxHTTP::NotTaken> InboxReceiver::notTaken(Store& store, std::string_view deviceID,
                                                       Date now) {
    std::vector<BoxHTTP::NotTaken> list;
    for (const SentFile& file :
         store.filesNotTaken(deviceID, now.adding(-notTakenSeconds), notTakenListed)) {
        BoxHTTP::NotTaken entry;
        entry.envelope = file.envelope;
        entry.name = file.name;
        entry.outcome = file.outcome == SentFile::Outcome::duplicate
                            ? BoxHTTP::NotTaken::Outcome::duplicate
                            : BoxHTTP::NotTaken::Outcome::refused;
        entry.reason = file.reason;
        entry.at = file.at;
        list.push_back(std::move(entry));
    }
    return list;
}

void InboxReceiver::noteReceived(const Device& device) {
    // What arrived is in the library and its envelope is gone: a failing counter must not make
    // it look like a failure.
    try {
        store_->noteReceived(device.id, clock_());
    } catch (const std::exception&) {
    }
}

InboxReceiver::Outcome InboxReceiver::receiveHere(const fs::path& envelope, const Card& sender,
                                                  const Device& device, const AppSettings& settings,
                                                  Bytes& payload) {
    // Envelopes of a cloud-drive folder never passed the upload route's size limit, and a link
    // planted in the folder must not make the receiver read a file from elsewhere.
    const Box folder = box_ ? box_->box() : Box(envelope.parent_path());
    const auto bytes = folder.read(envelope, BoxHTTP::maxEnvelope);
    if (!bytes)
        throw TransferError::badEnvelope("ファイルが読めないか、大きすぎます");
    const EnvelopeMeta meta = Envelope::open(*bytes, identity_, sender, payload);
    const std::string source = meta.device.empty() ? device.name : meta.device;

    switch (meta.kind) {
    case EnvelopeMeta::Kind::chunk:
        return receiveChunk(folder, envelope, meta, payload, source, device);
    case EnvelopeMeta::Kind::mirror:
    case EnvelopeMeta::Kind::audio:
    case EnvelopeMeta::Kind::command:
        throw TransferError::badEnvelope("受け手に届く種類ではありません: " +
                                         std::string(toRaw(meta.kind)));
    case EnvelopeMeta::Kind::file:
        break;
    }

    const std::string extension = fileExtension(meta);
    std::int64_t seq = meta.seq;
    if (meta.startedAt && store_->hasRecording(source, *meta.startedAt, seq)) {
        // The same origin is a duplicate only with the same content; another file that happens
        // to carry the numbers of an earlier one must not be lost, so it takes the next free
        // number of that start.
        const std::string hash = crypto::hex(crypto::sha256(payload));
        const auto existing = store_->recording(std::string_view(hash));
        if (existing && existing->source == source && existing->startedAt == *meta.startedAt &&
            existing->seq == seq) {
            folder.removeFile(envelope);
            noteSentFileQuietly(device, envelope, meta, SentFile::Outcome::duplicate);
            return Outcome::duplicate;
        }
        do
            ++seq;
        while (store_->hasRecording(source, *meta.startedAt, seq));
    }

    const fs::path tmp = store_->paths.root / "tmp";
    privateFiles::createDirectories(tmp);
    const RemoveOnExit temporary{tmp / newFileName(extension)};
    writeNewFile(temporary.file, payload);

    try {
        importer_.importFile(temporary.file, source, SourceKind::device, settings, meta.startedAt,
                             seq, meta.name);
    } catch (const ImportError& error) {
        switch (error.kind()) {
        case ImportError::Kind::duplicate:
            // Already a recording: no new reception for the device, only the note that says so.
            folder.removeFile(envelope);
            noteSentFileQuietly(device, envelope, meta, SentFile::Outcome::duplicate);
            return Outcome::duplicate;
        case ImportError::Kind::unsupported:
        case ImportError::Kind::unreadable:
            // The payload opened as its sender sealed it, so it is whole: bytes that are no
            // audio stay no audio. The note comes first, so that the sender is told before the
            // envelope goes; a note that cannot be written leaves the envelope for the next pass.
            if (!error.lasting())
                throw;
            noteSentFile(device, envelope, meta, SentFile::Outcome::refused, refusalReason(error));
            folder.removeFile(envelope);
            return Outcome::refused;
        case ImportError::Kind::changed:
            break;
        }
        throw;
    }
    folder.removeFile(envelope);
    noteReceived(device);
    noteSentFileQuietly(device, envelope, meta, SentFile::Outcome::taken);
    return Outcome::imported;
}

InboxReceiver::Outcome InboxReceiver::receiveChunk(const Box& folder, const fs::path& envelope,
                                                   const EnvelopeMeta& meta,
                                                   const std::vector<std::uint8_t>& audio,
                                                   const std::string& source,
                                                   const Device& device) {
    if (!meta.startedAt)
        throw TransferError::badEnvelope("塊に録音の開始時刻がありません");
    const std::string name = newFileName(fileExtension(meta));
    const std::string relative = "chunks/" + AppPaths::dayDirectory(*meta.startedAt) + "/" + name;
    const auto destination = store_->paths.audioURL(relative);
    if (!destination)
        throw fs::filesystem_error("invalid chunk path", fs::path(relative),
                                   std::make_error_code(std::errc::invalid_argument));

    // The audio waits in the temporary folder until its row is in: a process killed in between
    // leaves it there, where the next start clears it, and never a file in the audio folder
    // that no row names.
    const fs::path tmp = store_->paths.root / "tmp";
    privateFiles::createDirectories(tmp);
    const RemoveOnExit temporary{tmp / name};
    writeNewFile(temporary.file, audio);

    double duration = 0;
    if (meta.duration && std::isfinite(*meta.duration) && *meta.duration > 0) {
        duration = *meta.duration;
    } else {
        try {
            duration = AudioStitcher::duration(temporary.file);
        } catch (const std::exception& error) {
            throw ImportError::unreadable(meta.name, error.what());
        }
    }

    privateFiles::createDirectories(destination->parent_path());
    const auto id = store_->insertChunk(device.id, source, *meta.startedAt, meta.seq, duration,
                                        meta.peak, relative);
    if (id) {
        try {
            moveIntoPlace(temporary.file, *destination);
        } catch (...) {
            // A row without its audio would stand for a chunk that can never be heard; without
            // the row the envelope, which stays, brings the chunk again in the next pass.
            try {
                store_->db.execute("DELETE FROM chunks WHERE id = ?", *id);
            } catch (...) {
            }
            removeQuietly(*destination);
            throw;
        }
    } else {
        restoreLostAudio(*meta.startedAt, meta.seq, source, temporary.file, audio.size());
    }
    folder.removeFile(envelope);
    noteReceived(device);
    return id ? Outcome::chunk : Outcome::duplicate;
}

void InboxReceiver::restoreLostAudio(Date startedAt, std::int64_t seq, const std::string& source,
                                     const fs::path& received, std::uintmax_t size) {
    // A process killed between the row and the move leaves the row without its audio; the
    // envelope stayed, so this copy is the one that went missing. Only a chunk the pipeline
    // has not finished with still needs its audio.
    std::vector<Row> rows;
    try {
        rows = store_->db.query("SELECT audio_path FROM chunks WHERE source = ? AND started_at = ? "
                                "AND seq = ? AND stage IN ('detect', 'ready') LIMIT 1",
                                source, startedAt, seq);
    } catch (const std::exception&) {
        return;
    }
    if (rows.empty())
        return;
    const auto stored = rows.front().string("audio_path");
    if (!stored || !stored->starts_with("chunks/"))
        return;
    const auto file = store_->paths.audioURL(*stored);
    if (!file)
        return;
    std::error_code ec;
    const auto status = fs::symlink_status(*file, ec);
    const bool whole = status.type() == fs::file_type::regular && fs::file_size(*file, ec) == size;
    if (whole ||
        (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular))
        return;
    try {
        privateFiles::createDirectories(file->parent_path());
        moveIntoPlace(received, *file);
    } catch (const std::exception&) {
    }
}

}  // namespace quillmere
