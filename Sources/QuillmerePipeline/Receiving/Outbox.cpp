#include "QuillmerePipeline/Receiving/Outbox.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/Chunks/FileNameDate.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/RegularFile.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& file, const char* what) {
    throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

/// A whole file's bytes, mapped into memory where the system allows it and read otherwise, so
/// that a long recording is not copied once more before it is sealed. Read through the checked
/// descriptor: a folder, a pipe or a device is no audio file, and reading one could give nothing
/// or never end.
class Payload {
public:
    explicit Payload(const fs::path& file) {
        const RegularFile source(file);
        if (source.size() > 0) {
            const auto size = static_cast<std::size_t>(source.size());
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, source.fd(), 0);
            if (mapped != MAP_FAILED) {
                mapped_ = mapped;
                size_ = size;
                return;
            }
        }
        std::uint8_t piece[65536];
        for (;;) {
            const ssize_t n = ::read(source.fd(), piece, sizeof piece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(file, "cannot read the audio file");
            if (n == 0)
                break;
            read_.insert(read_.end(), piece, piece + n);
        }
    }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    ~Payload() {
        if (mapped_)
            ::munmap(mapped_, size_);
    }

    ByteView bytes() const {
        if (mapped_)
            return {static_cast<const std::uint8_t*>(mapped_), size_};
        return read_;
    }

private:
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
    Bytes read_;
};

/// Deletes the converted copy however `send` ends; a file that is already gone is fine.
struct TemporaryFile {
    fs::path path;
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (path.empty())
            return;
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

/// The length of the file's audio in seconds, absent when it cannot be read as audio.
std::optional<double> duration(const fs::path& file) {
    try {
        const auto reader = AudioFileReader::open(file);
        const double rate = reader->processingFormat().sampleRate;
        if (!(rate > 0))
            return std::nullopt;
        return static_cast<double>(reader->length()) / rate;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string lowerCaseExtension(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

Outbox::Outbox(Box box, Identity identity) : box(std::move(box)), identity(std::move(identity)) {}

Identity Outbox::senderIdentity(const AppPaths& paths) {
    return Identity::loadOrCreate(Identity::senderFile(paths.root), ComputerName::current());
}

std::vector<Card> Outbox::libraries(const std::optional<std::string>& excluding) const {
    auto cards = box.libraries();
    if (excluding)
        std::erase_if(cards, [&](const Card& card) { return card.id == *excluding; });
    return cards;
}

Box::PairingStatus Outbox::status(const Card& card) const {
    return box.status(identity.id, card.id);
}

void Outbox::request(const Card& card) const { box.request(identity.card(), card.id); }

std::string Outbox::checkCode(const Card& card) const {
    return Card::checkCode(card, identity.card());
}

Box::Outgoing Outbox::outgoing(const Card& card) const {
    return box.outgoing(card.id, identity.id);
}

void Outbox::send(const fs::path& file, const Card& card, const std::string& device) const {
    // Before the probe opens it by name: opening a pipe named like audio would wait for a
    // writer for ever.
    RegularFile::check(file);
    const auto seconds = duration(file);
    const Date startedAt = FileNameDate::startDate(file, std::nullopt, seconds.value_or(0));

    std::string ext = lowerCaseExtension(file);
    TemporaryFile converted;
    fs::path payloadFile = file;
    if (!EnvelopeMeta::sendAsIs().contains(ext)) {
        // Named before the conversion starts, so that the copy goes even when the converter
        // stops halfway through writing it.
        converted.path = fs::temp_directory_path() / (UUID::random().string() + ".m4a");
        AudioArchiver::convertToAAC(file, converted.path);
        payloadFile = converted.path;
        ext = "m4a";
    }

    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::file;
    meta.device = device;
    meta.startedAt = startedAt;
    meta.seq = 0;
    meta.duration = seconds;
    meta.name = file.filename().string();
    meta.ext = ext;

    const Payload payload(payloadFile);
    const Bytes sealed = Envelope::seal(payload.bytes(), meta, identity, card);
    box.put(sealed, card.id, identity.id);
}

}  // namespace quillmere
