/*
 * Reads and writes big-endian integers over byte strings; both number reads go through bytes(),
 * the one place here that checks bounds and moves the cursor.
 */
#include "QuillmereTransfer/Basics/Reader.hpp"

#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {

ByteView Reader::bytes(std::int64_t count) {
    // The sign is tested before the cast, since a negative count would turn into a huge unsigned
    // one. Comparing with remaining() avoids a sum that could overflow.
    if (count < 0 || static_cast<std::uint64_t>(count) > remaining())
        throw TransferError::badEnvelope("短すぎます");
    const ByteView out = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return out;
}

std::uint16_t Reader::u16() {
    const ByteView b = bytes(2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Reader::u32() {
    const ByteView b = bytes(4);
    // Each byte is widened before its shift, so a high first byte cannot reach an int's sign bit:
    // 00 01 02 03 gives 66051.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

void appendBE(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendBE16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace quillmere
