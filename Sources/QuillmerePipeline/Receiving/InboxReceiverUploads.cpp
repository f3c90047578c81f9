// Receiving one envelope: a file becomes a recording through the importer, a chunk a chunk row
// with its audio under the audio folder. The envelope goes only once its content is in the
// library, so every failure leaves it for the next pass.

#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "QuillmereCore/PrivateFiles.hpp"
#include "QuillmereCore/Store.hpp"
#include "QuillmereCore/Text.hpp"
#include "QuillmereCore/UUID.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmereTransfer/Crypto.hpp"
#include "QuillmereTransfer/Envelope.hpp"
#include "QuillmereTransfer/TransferError.hpp"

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

void writeFile(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    if (out)
        out.close();
    if (!out) {
        const int code = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("write", file, std::error_code(code, std::generic_category()));
    }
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
    const auto bytes = box_ ? box_->box().read(envelope, BoxHTTP::maxEnvelope)
                            : Box(envelope.parent_path()).read(envelope, BoxHTTP::maxEnvelope);
    if (!bytes)
        throw TransferError::badEnvelope("ファイルが読めないか、大きすぎます");
    const EnvelopeMeta meta = Envelope::open(*bytes, identity_, sender, payload);
    const std::string source = meta.device.empty() ? device.name : meta.device;

    switch (meta.kind) {
    case EnvelopeMeta::Kind::chunk:
        return receiveChunk(envelope, meta, payload, source, device);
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
            fs::remove(envelope);
            return Outcome::duplicate;
        }
        do
            ++seq;
        while (store_->hasRecording(source, *meta.startedAt, seq));
    }

    const fs::path tmp = store_->paths.root / "tmp";
    privateFiles::createDirectories(tmp);
    const RemoveOnExit temporary{tmp / newFileName(extension)};
    writeFile(temporary.file, payload);

    Outcome outcome = Outcome::imported;
    try {
        importer_.importFile(temporary.file, source, SourceKind::device, settings, meta.startedAt,
                             seq, meta.name);
    } catch (const ImportError& error) {
        if (error.kind() != ImportError::Kind::duplicate)
            throw;
        outcome = Outcome::duplicate;
    }
    fs::remove(envelope);
    noteReceived(device);
    return outcome;
}

InboxReceiver::Outcome InboxReceiver::receiveChunk(const fs::path& envelope,
                                                   const EnvelopeMeta& meta,
                                                   const std::vector<std::uint8_t>& audio,
                                                   const std::string& source,
                                                   const Device& device) {
    if (!meta.startedAt)
        throw TransferError::badEnvelope("塊に録音の開始時刻がありません");
    const std::string relative = "chunks/" + AppPaths::dayDirectory(*meta.startedAt) + "/" +
                                 newFileName(fileExtension(meta));
    const fs::path file = store_->paths.audio() / relative;
    privateFiles::createDirectories(file.parent_path());
    writeFile(file, audio);

    double duration = 0;
    if (meta.duration && std::isfinite(*meta.duration) && *meta.duration > 0) {
        duration = *meta.duration;
    } else {
        try {
            duration = AudioStitcher::duration(file);
        } catch (const std::exception& error) {
            removeQuietly(file);
            throw ImportError::unreadable(meta.name, error.what());
        }
    }

    std::optional<std::int64_t> id;
    try {
        id = store_->insertChunk(device.id, source, *meta.startedAt, meta.seq, duration, meta.peak,
                                 relative);
    } catch (...) {
        removeQuietly(file);
        throw;
    }
    if (!id)
        removeQuietly(file);
    fs::remove(envelope);
    noteReceived(device);
    return id ? Outcome::chunk : Outcome::duplicate;
}

}  // namespace quillmere
