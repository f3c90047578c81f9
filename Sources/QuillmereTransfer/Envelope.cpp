/*
 * Seals a payload into an envelope that only the addressed identity can open, and opens such
 * envelopes. An envelope has a clear part (magic, length-prefixed route JSON, length-prefixed HPKE
 * key share) and then ciphertext with its tag. Sealing and opening both set up HPKE in
 * authenticated mode, with one side's private key and the other's card, then stream the plaintext
 * through one ChaCha20-Poly1305 pass. The clear part is parsed in one place, which serves both
 * opening and reading the route alone. Magic and route bytes are the additional data, so the tag
 * covers them too.
 */
#include "QuillmereTransfer/Envelope.hpp"

#include <algorithm>
#include <limits>

#include "QuillmereTransfer/Base64.hpp"
#include "QuillmereTransfer/HPKE.hpp"
#include "QuillmereTransfer/JSONCoding.hpp"
#include "QuillmereTransfer/Reader.hpp"
#include "QuillmereTransfer/TransferError.hpp"

namespace quillmere {
namespace {

using AEAD = crypto::ChaCha20Poly1305;

// ChaCha20-Poly1305 encrypts at most 2^38 - 64 bytes under one nonce (RFC 8439).
constexpr std::uint64_t maxPlaintext = (std::uint64_t{1} << 38) - 64;

// The views point into the envelope given to readClearPart and own nothing, so that buffer must
// outlive this value.
struct ClearPart {
    Envelope::Route route;
    ByteView header;  // the route header bytes exactly as they stand in the envelope
    ByteView enc;
    ByteView ciphertext;
};

// Needs no key and verifies nothing cryptographic: the route it returns is only a claim until open
// has checked the tag.
ClearPart readClearPart(ByteView envelope) {
    Reader reader(envelope);
    if (reader.remaining() < Envelope::magic.size())
        throw TransferError::badEnvelope("短すぎます");
    const ByteView magic = reader.bytes(static_cast<std::int64_t>(Envelope::magic.size()));
    if (!std::equal(magic.begin(), magic.end(), Envelope::magic.begin()))
        throw TransferError::badEnvelope("Quillmere の封筒ではありません");
    ClearPart part;
    // A big-endian length comes before the header. The view keeps the original bytes because the
    // tag covers them; encoding the decoded route again could give other bytes and fail the check.
    part.header = reader.bytes(reader.u16());
    part.route = JSONDecoder::decode<Envelope::Route>(part.header);
    // Checked before the rest is read, as another version may lay out the following bytes
    // differently.
    if (part.route.v != 1)
        throw TransferError::badEnvelope("新しい版の封筒です。Quillmere を更新してください");
    part.enc = reader.bytes(reader.u16());
    part.ciphertext = reader.rest();
    return part;
}

// Text that is not Base64 is reported with the card's id; the length of the decoded key is left
// for fromRaw to judge.
crypto::X25519PublicKey cardKey(const Card& card) {
    const auto raw = base64::decode(card.publicKey);
    if (!raw)
        throw TransferError::badCard(card.id);
    return crypto::X25519PublicKey::fromRaw(*raw);
}

// Magic followed by the header, without the length field between them. seal and open must both
// build it here, since a single differing byte makes the tag check fail.
Bytes additionalData(ByteView header) {
    Bytes aad(Envelope::magic.size() + header.size());
    std::copy(Envelope::magic.begin(), Envelope::magic.end(), aad.begin());
    std::copy(header.begin(), header.end(), aad.begin() + Envelope::magic.size());
    return aad;
}

// Writes the high byte first, so 300 becomes 01 2C, and returns the position after it. Larger
// values lose their upper bits, which is why seal checks the header's size beforehand.
std::uint8_t* putBE16(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
    return at + 2;
}

// Does no bounds check: the target must already have room for all the bytes. Returns the position
// after the last one.
std::uint8_t* put(std::uint8_t* at, ByteView bytes) {
    return std::copy(bytes.begin(), bytes.end(), at);
}

// Shared by a ciphertext shorter than a tag and a failed tag check, so the user sees the same text
// for both.
const char* const cannotOpen = "開けません。途中までしか届いていないか、別の鍵で封をしたものです";

}  // namespace

Bytes Envelope::seal(ByteView audio, const EnvelopeMeta& meta, const Identity& from,
                     const Card& to) {
    const std::string header = JSONEncoder::compact().encode(Route{1, from.id, to.id});
    if (header.size() > std::numeric_limits<std::uint16_t>::max())
        throw TransferError::badEnvelope("宛名が 65,535 バイトに収まりません");
    const crypto::X25519PublicKey recipient = cardKey(to);
    // Mixing in the sender's private key lets the recipient confirm who sealed the envelope. The
    // call also yields enc, which the recipient needs to derive the same key.
    hpke::Sender sender = hpke::setupAuthS(recipient, viewOf(info), from.privateKey);
    const std::string metaJSON = JSONEncoder::compact().encode(meta);
    if (metaJSON.size() > std::numeric_limits<std::uint32_t>::max())
        throw TransferError::badEnvelope("添え書きが 4,294,967,295 バイトに収まりません");
    // Summed in 64 bits so that it cannot wrap where size_t is narrower. With 300 bytes of
    // metadata and 1000 of audio it is 4 + 300 + 1000 = 1304.
    const std::uint64_t plaintextSize = 4 + std::uint64_t{metaJSON.size()} + audio.size();
    if (plaintextSize > maxPlaintext)
        throw TransferError::badEnvelope("中身が大きすぎて封をできません");

    // The envelope is built in one buffer of its final size, and the plaintext (length,
    // metadata, payload) is encrypted straight into it in one pass, without a copy of the
    // payload in between.
    const Bytes aad = additionalData(viewOf(header));
    // The cipher keeps the plaintext's length, so only the tag is added. The cursor writes below
    // are unchecked and rely on this sum matching them term by term.
    Bytes out(magic.size() + 2 + header.size() + 2 + sender.enc.size() + plaintextSize +
              AEAD::tagSize);
    std::uint8_t* cursor = put(out.data(), viewOf(magic));
    cursor = putBE16(cursor, header.size());
    cursor = put(cursor, viewOf(header));
    cursor = putBE16(cursor, sender.enc.size());
    cursor = put(cursor, sender.enc);

    // The metadata length, high byte first: 300 gives 00 00 01 2C. It is encrypted along with the
    // rest, so the metadata's size is not readable from outside.
    const std::array<std::uint8_t, 4> length = {static_cast<std::uint8_t>(metaJSON.size() >> 24),
                                                static_cast<std::uint8_t>(metaJSON.size() >> 16),
                                                static_cast<std::uint8_t>(metaJSON.size() >> 8),
                                                static_cast<std::uint8_t>(metaJSON.size())};
    // The order of the updates fixes the plaintext layout that open splits again, and the tag
    // exists only after the last of them.
    AEAD aead = sender.context.beginSeal(aad);
    aead.update(length, cursor);
    cursor += length.size();
    aead.update(viewOf(metaJSON), cursor);
    cursor += metaJSON.size();
    aead.update(audio, cursor);
    cursor += audio.size();
    const AEAD::Tag tag = aead.finishSeal();
    std::copy(tag.begin(), tag.end(), cursor);
    return out;
}

Envelope::Opened Envelope::open(ByteView envelope, const Identity& as, const Card& from) {
    const ClearPart part = readClearPart(envelope);
    // Both route checks come before any key work, so a misdirected envelope gets its own error
    // rather than the general message for a failed tag.
    if (part.route.to != as.id)
        throw TransferError::notForMe();
    if (part.route.from != from.id)
        throw TransferError::unknownSender(part.route.from);
    const crypto::X25519PublicKey sender = cardKey(from);
    // Uses the key from the card the caller supplied, never one from the envelope, so only the
    // holder of that card's private key can have sealed what opens here.
    hpke::Context context = hpke::setupAuthR(part.enc, as.privateKey, viewOf(info), sender);
    // Without this check the subtraction below would wrap around to a huge size.
    if (part.ciphertext.size() < AEAD::tagSize)
        throw TransferError::badEnvelope(cannotOpen);

    // Decrypt in place into the metadata and the payload buffers. The length read from the
    // first bytes only decides where to split; nothing is used before the tag is verified.
    const std::size_t body = part.ciphertext.size() - AEAD::tagSize;
    const ByteView ciphertext = part.ciphertext.first(body);
    AEAD aead = context.beginOpen(additionalData(part.header));
    std::array<std::uint8_t, 4> lengthBytes{};
    // A body of 2 bytes fills only half of lengthBytes and leaves the others zero; it is refused
    // after the tag check.
    const std::size_t lengthSize = std::min<std::size_t>(4, body);
    aead.update(ciphertext.first(lengthSize), lengthBytes.data());
    std::uint64_t declared = 0;
    for (std::uint8_t b : lengthBytes)
        declared = (declared << 8) | b;
    const std::size_t afterLength = body - lengthSize;
    // For a body of 1304 bytes declaring 300, afterLength is 1300, the metadata gets 300 and the
    // payload 1000. A declared 5000 is cut to 1300, so an unverified length can neither cause a
    // large allocation nor run past the ciphertext.
    const std::size_t metaSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(declared, afterLength));
    Bytes metaBytes(metaSize);
    aead.update(ciphertext.subspan(lengthSize, metaSize), metaBytes.data());
    Opened opened;
    opened.payload.resize(afterLength - metaSize);
    aead.update(ciphertext.subspan(lengthSize + metaSize), opened.payload.data());
    AEAD::Tag tag{};
    std::copy(part.ciphertext.begin() + static_cast<std::ptrdiff_t>(body), part.ciphertext.end(),
              tag.begin());
    // On failure the throw discards the buffers, so no unverified plaintext reaches the caller.
    if (!aead.finishOpen(tag))
        throw TransferError::badEnvelope(cannotOpen);

    // Tested only now because every ciphertext byte must pass through the cipher before the tag
    // can be judged. Reaching this throw means the envelope is authentic but was built with a
    // wrong length.
    if (lengthSize < 4 || declared > afterLength)
        throw TransferError::badEnvelope("短すぎます");
    opened.meta = JSONDecoder::decode<EnvelopeMeta>(ByteView(metaBytes));
    return opened;
}

Envelope::Route Envelope::route(ByteView envelope) { return readClearPart(envelope).route; }

void to_json(Json& j, const Envelope::Route& route) {
    j = Json{{"v", route.v}, {"from", route.from}, {"to", route.to}};
}

// A plain cast to a 32-bit int could turn 4294967297 into 1 and pass the version check in
// readClearPart; clamped, it becomes 2147483647 and is refused.
void from_json(const Json& j, Envelope::Route& route) {
    // A version outside int still reads, as a version that is not 1.
    route.v = static_cast<int>(std::clamp<std::int64_t>(JSONDecoder::int64(j, "v"),
                                                        std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
    route.from = JSONDecoder::string(j, "from");
    route.to = JSONDecoder::string(j, "to");
}

}  // namespace quillmere
