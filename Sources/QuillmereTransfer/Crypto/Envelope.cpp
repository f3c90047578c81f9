#include "QuillmereTransfer/Crypto/Envelope.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <system_error>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/Reader.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Crypto/HPKE.hpp"

namespace quillmere {
namespace {

using AEAD = crypto::ChaCha20Poly1305;

// ChaCha20-Poly1305 encrypts at most 2^38 - 64 bytes under one nonce (RFC 8439).
constexpr std::uint64_t maxPlaintext = (std::uint64_t{1} << 38) - 64;

struct ClearPart {
    Envelope::Route route;
    ByteView header;  // the route header bytes exactly as they stand in the envelope
    ByteView enc;
    ByteView ciphertext;
};

ClearPart readClearPart(ByteView envelope) {
    Reader reader(envelope);
    if (reader.remaining() < Envelope::magic.size())
        throw TransferError::badEnvelope("短すぎます");
    const ByteView magic = reader.bytes(static_cast<std::int64_t>(Envelope::magic.size()));
    if (!std::equal(magic.begin(), magic.end(), Envelope::magic.begin()))
        throw TransferError::badEnvelope("Quillmere の封筒ではありません");
    ClearPart part;
    part.header = reader.bytes(reader.u16());
    part.route = JSONDecoder::decode<Envelope::Route>(part.header);
    if (part.route.v != 1)
        throw TransferError::badEnvelope("新しい版の封筒です。Quillmere を更新してください");
    part.enc = reader.bytes(reader.u16());
    part.ciphertext = reader.rest();
    return part;
}

crypto::X25519PublicKey cardKey(const Card& card) {
    const auto raw = base64::decode(card.publicKey);
    if (!raw)
        throw TransferError::badCard(card.id);
    return crypto::X25519PublicKey::fromRaw(*raw);
}

Bytes additionalData(ByteView header) {
    Bytes aad(Envelope::magic.size() + header.size());
    std::copy(Envelope::magic.begin(), Envelope::magic.end(), aad.begin());
    std::copy(header.begin(), header.end(), aad.begin() + Envelope::magic.size());
    return aad;
}

std::uint8_t* putBE16(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
    return at + 2;
}

std::uint8_t* put(std::uint8_t* at, ByteView bytes) {
    return std::copy(bytes.begin(), bytes.end(), at);
}

/// How many bytes after `offset` bytes of cipher stream reach the next multiple of two
/// ChaCha20 blocks. OpenSSL's bulk code runs at full pace only from such an offset: from any
/// other it was measured at 1.3 to 2 times the time for the same bytes.
std::size_t blockLead(std::size_t offset) { return (128 - offset % 128) % 128; }

/// The envelope into `out`, already of its final size.
void write(Bytes& out, ByteView header, hpke::Sender& sender, ByteView aad, ByteView metaJSON,
           ByteView audio) {
    std::uint8_t* cursor = put(out.data(), viewOf(Envelope::magic));
    cursor = putBE16(cursor, header.size());
    cursor = put(cursor, header);
    cursor = putBE16(cursor, sender.enc.size());
    cursor = put(cursor, sender.enc);

    const std::array<std::uint8_t, 4> length = {static_cast<std::uint8_t>(metaJSON.size() >> 24),
                                                static_cast<std::uint8_t>(metaJSON.size() >> 16),
                                                static_cast<std::uint8_t>(metaJSON.size() >> 8),
                                                static_cast<std::uint8_t>(metaJSON.size())};
    // The length, the metadata and the first payload bytes go to the cipher in one piece that
    // ends where the cipher's bulk runs at full pace (see `blockLead`); the rest in another.
    const std::size_t lead = std::min(audio.size(), blockLead(length.size() + metaJSON.size()));
    Bytes head;
    head.reserve(length.size() + metaJSON.size() + lead);
    head.insert(head.end(), length.begin(), length.end());
    head.insert(head.end(), metaJSON.begin(), metaJSON.end());
    head.insert(head.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(lead));
    AEAD aead = sender.context.beginSeal(aad);
    aead.update(head, cursor);
    cursor += head.size();
    aead.update(audio.subspan(lead), cursor);
    cursor += audio.size() - lead;
    const AEAD::Tag tag = aead.finishSeal();
    std::copy(tag.begin(), tag.end(), cursor);
}

std::system_error systemError(std::string_view what) {
    return std::system_error(errno, std::generic_category(), std::string(what));
}

/// A file descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// Writes all of `bytes` to `fd` and into the running hash.
void writeAll(int fd, ByteView bytes, crypto::SHA256& hash) {
    hash.update(bytes);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw systemError("封筒を書き込めません");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

/// Fills `into` from `fd`; false when the file ends first.
bool readFull(int fd, std::span<std::uint8_t> into) {
    while (!into.empty()) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw systemError("音声を読めません");
        if (n == 0)
            return false;
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

/// The pieces a file is sealed in: small enough to hold many at once, large enough that the
/// system calls cost little beside the cipher. A multiple of 128 keeps the cipher's bulk pace.
constexpr std::size_t filePiece = 256 * 1024;

const char* const cannotOpen = "開けません。途中までしか届いていないか、別の鍵で封をしたものです";

/// Wipes a buffer of decrypted bytes when it goes out of scope, however the open ends: bytes
/// that failed the tag are as private as those that passed it.
class WipedOnExit {
public:
    explicit WipedOnExit(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;
    ~WipedOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

private:
    std::span<std::uint8_t> bytes_;
};

/// Wipes every byte of the buffer's storage, its spare capacity too (an earlier, longer
/// plaintext may still stand there), and leaves it empty.
void wipeAll(Bytes& bytes) {
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

Bytes Envelope::seal(ByteView audio, const EnvelopeMeta& meta, const Identity& from,
                     const Card& to) {
    Bytes out;
    seal(audio, meta, from, to, out);
    return out;
}

void Envelope::seal(ByteView audio, const EnvelopeMeta& meta, const Identity& from, const Card& to,
                    Bytes& out) {
    try {
        sealInto(audio, meta, from, to, out);
    } catch (...) {
        out.clear();
        throw;
    }
}

void Envelope::sealInto(ByteView audio, const EnvelopeMeta& meta, const Identity& from,
                        const Card& to, Bytes& out) {
    const std::string header = JSONEncoder::compact().encode(Route{1, from.id, to.id});
    if (header.size() > std::numeric_limits<std::uint16_t>::max())
        throw TransferError::badEnvelope("宛名が 65,535 バイトに収まりません");
    const crypto::X25519PublicKey recipient = cardKey(to);
    hpke::Sender sender = hpke::setupAuthS(recipient, viewOf(info), from.privateKey);
    const std::string metaJSON = JSONEncoder::compact().encode(meta);
    if (metaJSON.size() > std::numeric_limits<std::uint32_t>::max())
        throw TransferError::badEnvelope("添え書きが 4,294,967,295 バイトに収まりません");
    const std::uint64_t plaintextSize = 4 + std::uint64_t{metaJSON.size()} + audio.size();
    if (plaintextSize > maxPlaintext)
        throw TransferError::badEnvelope("中身が大きすぎて封をできません");

    // The envelope is built in one buffer of its final size, and the plaintext (length,
    // metadata, payload) is encrypted straight into it in one pass, without a copy of the
    // payload in between. Bytes the buffer already held are written over, not cleared first.
    const Bytes aad = additionalData(viewOf(header));
    const std::size_t total = magic.size() + 2 + header.size() + 2 + sender.enc.size() +
                              static_cast<std::size_t>(plaintextSize) + AEAD::tagSize;
    out.resize(total);
    write(out, viewOf(header), sender, aad, viewOf(metaJSON), audio);
}

Envelope::SealedFile Envelope::sealFile(const std::filesystem::path& audio,
                                        const EnvelopeMeta& meta, const Identity& from,
                                        const Card& to, const std::filesystem::path& out) {
    const std::string header = JSONEncoder::compact().encode(Route{1, from.id, to.id});
    if (header.size() > std::numeric_limits<std::uint16_t>::max())
        throw TransferError::badEnvelope("宛名が 65,535 バイトに収まりません");
    const crypto::X25519PublicKey recipient = cardKey(to);
    const std::string metaJSON = JSONEncoder::compact().encode(meta);
    if (metaJSON.size() > std::numeric_limits<std::uint32_t>::max())
        throw TransferError::badEnvelope("添え書きが 4,294,967,295 バイトに収まりません");

    const Descriptor source(::open(audio.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        throw systemError("音声を読めません");
    struct stat info {};
    if (::fstat(source.get(), &info) != 0)
        throw systemError("音声を読めません");
    if (!S_ISREG(info.st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "音声がふつうのファイルではありません");
    const auto audioSize = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t plaintextSize = 4 + std::uint64_t{metaJSON.size()} + audioSize;
    if (plaintextSize > maxPlaintext)
        throw TransferError::badEnvelope("中身が大きすぎて封をできません");
    hpke::Sender sender = hpke::setupAuthS(recipient, viewOf(Envelope::info), from.privateKey);

    const Descriptor target(
        ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (target.get() < 0)
        throw systemError("封筒を書き込めません");
    try {
        crypto::SHA256 hash;
        Bytes clear(magic.size() + 2 + header.size() + 2 + sender.enc.size());
        std::uint8_t* cursor = put(clear.data(), viewOf(magic));
        cursor = putBE16(cursor, header.size());
        cursor = put(cursor, viewOf(header));
        cursor = putBE16(cursor, sender.enc.size());
        put(cursor, sender.enc);
        writeAll(target.get(), clear, hash);

        AEAD aead = sender.context.beginSeal(additionalData(viewOf(header)));
        Bytes plain(std::max<std::size_t>(4 + metaJSON.size(), filePiece));
        const WipedOnExit wipePlain(plain);
        plain[0] = static_cast<std::uint8_t>(metaJSON.size() >> 24);
        plain[1] = static_cast<std::uint8_t>(metaJSON.size() >> 16);
        plain[2] = static_cast<std::uint8_t>(metaJSON.size() >> 8);
        plain[3] = static_cast<std::uint8_t>(metaJSON.size());
        std::copy(metaJSON.begin(), metaJSON.end(), plain.begin() + 4);
        const std::size_t metaPart = 4 + metaJSON.size();
        Bytes sealed(plain.size());
        aead.update(ByteView(plain).first(metaPart), sealed.data());
        writeAll(target.get(), ByteView(sealed).first(metaPart), hash);

        // The payload's pieces, each a multiple of the cipher's block pair after the first,
        // which brings the cipher stream to such an offset (see `blockLead`).
        std::uint64_t left = audioSize;
        std::size_t piece = std::min<std::uint64_t>(
            left, blockLead(4 + metaJSON.size()) == 0 ? filePiece : blockLead(4 + metaJSON.size()));
        while (left > 0) {
            const std::span<std::uint8_t> in(plain.data(), piece);
            if (!readFull(source.get(), in))
                throw std::system_error(std::make_error_code(std::errc::io_error),
                                        "音声が読んでいる間に短くなりました");
            aead.update(in, sealed.data());
            writeAll(target.get(), ByteView(sealed).first(piece), hash);
            left -= piece;
            piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, filePiece));
        }
        const AEAD::Tag tag = aead.finishSeal();
        writeAll(target.get(), tag, hash);
        const std::uint64_t total = clear.size() + plaintextSize + AEAD::tagSize;
        return SealedFile{total, hash.finish()};
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        throw;
    }
}

Envelope::Opened Envelope::open(ByteView envelope, const Identity& as, const Card& from) {
    Opened opened;
    opened.meta = open(envelope, as, from, opened.payload);
    return opened;
}

EnvelopeMeta Envelope::open(ByteView envelope, const Identity& as, const Card& from,
                            Bytes& payload) {
    // On any failure the buffer's whole storage is wiped and left empty, so neither unverified
    // plaintext nor what an earlier open left there stays.
    try {
        return openInto(envelope, as, from, payload);
    } catch (...) {
        wipeAll(payload);
        throw;
    }
}

EnvelopeMeta Envelope::openInto(ByteView envelope, const Identity& as, const Card& from,
                                Bytes& payload) {
    const ClearPart part = readClearPart(envelope);
    if (part.route.to != as.id)
        throw TransferError::notForMe();
    if (part.route.from != from.id)
        throw TransferError::unknownSender(part.route.from);
    const crypto::X25519PublicKey sender = cardKey(from);
    hpke::Context context = hpke::setupAuthR(part.enc, as.privateKey, viewOf(info), sender);
    if (part.ciphertext.size() < AEAD::tagSize)
        throw TransferError::badEnvelope(cannotOpen);

    // Decrypt in place into the metadata and the payload buffers. The length read from the
    // first bytes only decides where to split; nothing is used before the tag is verified.
    const std::size_t body = part.ciphertext.size() - AEAD::tagSize;
    const ByteView ciphertext = part.ciphertext.first(body);
    AEAD aead = context.beginOpen(additionalData(part.header));
    std::array<std::uint8_t, 4> lengthBytes{};
    const WipedOnExit wipeLength(lengthBytes);
    const std::size_t lengthSize = std::min<std::size_t>(4, body);
    aead.update(ciphertext.first(lengthSize), lengthBytes.data());
    std::uint64_t declared = 0;
    for (std::uint8_t b : lengthBytes)
        declared = (declared << 8) | b;
    const std::size_t afterLength = body - lengthSize;
    const std::size_t metaSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(declared, afterLength));
    // The metadata and the payload's first bytes in one piece, so that the payload's bulk
    // starts where the cipher runs at full pace (see `blockLead`).
    const std::size_t payloadSize = afterLength - metaSize;
    const std::size_t lead = std::min(payloadSize, blockLead(lengthSize + metaSize));
    Bytes head(metaSize + lead);
    const WipedOnExit wipeHead(head);
    aead.update(ciphertext.subspan(lengthSize, head.size()), head.data());
    const ByteView metaBytes = ByteView(head).first(metaSize);
    // The payload buffer's own bytes are written over, not cleared first. Growing past its
    // capacity moves it, so the storage it leaves (an earlier plaintext) is wiped first.
    if (payloadSize > payload.capacity())
        wipeAll(payload);
    payload.resize(payloadSize);
    std::copy(head.begin() + static_cast<std::ptrdiff_t>(metaSize), head.end(), payload.begin());
    aead.update(ciphertext.subspan(lengthSize + head.size()), payload.data() + lead);
    AEAD::Tag tag{};
    std::copy(part.ciphertext.begin() + static_cast<std::ptrdiff_t>(body), part.ciphertext.end(),
              tag.begin());
    if (!aead.finishOpen(tag))
        throw TransferError::badEnvelope(cannotOpen);
    if (lengthSize < 4 || declared > afterLength)
        throw TransferError::badEnvelope("短すぎます");
    return JSONDecoder::decode<EnvelopeMeta>(metaBytes);
}

Envelope::Route Envelope::route(ByteView envelope) { return readClearPart(envelope).route; }

void to_json(Json& j, const Envelope::Route& route) {
    j = Json{{"v", route.v}, {"from", route.from}, {"to", route.to}};
}

void from_json(const Json& j, Envelope::Route& route) {
    // A version outside int still reads, as a version that is not 1.
    route.v = static_cast<int>(std::clamp<std::int64_t>(JSONDecoder::int64(j, "v"),
                                                        std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
    route.from = JSONDecoder::string(j, "from");
    route.to = JSONDecoder::string(j, "to");
}

}  // namespace quillmere
