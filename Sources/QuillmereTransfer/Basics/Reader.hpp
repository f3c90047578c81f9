#pragma once

#include <cstddef>
#include <cstdint>

#include "QuillmereTransfer/Basics/Bytes.hpp"

namespace quillmere {

/// A cursor over a byte string that reads unsigned big-endian numbers and byte runs. Reading
/// past the end fails with `TransferError::badEnvelope` "短すぎます" and leaves the position
/// where it was.
class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    std::uint16_t u16();
    std::uint32_t u32();
    /// The next `count` bytes (a view into the reader's bytes); a negative count fails too.
    ByteView bytes(std::int64_t count);

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    /// Every byte from the position to the end, without advancing.
    ByteView rest() const { return bytes_.subspan(position_); }

private:
    ByteView bytes_;
    std::size_t position_ = 0;
};

/// Appends a number as big-endian bytes.
void appendBE(Bytes& out, std::uint32_t value);
void appendBE16(Bytes& out, std::uint16_t value);

}  // namespace quillmere
