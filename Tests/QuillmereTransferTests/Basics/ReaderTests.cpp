/*
 * Checks that Reader takes big-endian numbers and byte runs from a buffer in order, and that
 * appendBE and appendBE16 write the same layout. A read that asks for too much throws and leaves
 * the position alone.
 */
#include "QuillmereTransfer/Basics/Reader.hpp"

#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {
namespace {

TEST(ReaderTests, ReadsBigEndianNumbersAndRuns) {
    const Bytes bytes = {0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 'x', 'y'};
    Reader r(bytes);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u32(), 0xA0B0C0D0u);
    EXPECT_TRUE(r.bytes(0).empty());
    EXPECT_EQ(textOf(r.bytes(2)), "xy");
    EXPECT_EQ(r.remaining(), 0u);

    Bytes out;
    appendBE(out, 0xA0B0C0D0u);
    appendBE16(out, 0x0102);
    EXPECT_EQ(out, (Bytes{0xA0, 0xB0, 0xC0, 0xD0, 0x01, 0x02}));
}

TEST(ReaderTests, ShortReadsFailAndKeepThePosition) {
    const Bytes bytes = {1, 2, 3};
    Reader r(bytes);
    r.bytes(1);
    auto expectShort = [&](auto read, std::size_t position) {
        try {
            read();
            ADD_FAILURE() << "read past the end";
        } catch (const TransferError& e) {
            EXPECT_EQ(e.description(), "封筒が読めません（短すぎます）");
        }
        EXPECT_EQ(r.position(), position);
    };
    // One byte is consumed, so two remain: four or three are too many, and a negative count is
    // refused with the same message. The u16 afterwards still finds 0x0203, which shows that the
    // failed reads took nothing.
    expectShort([&] { r.u32(); }, 1);
    expectShort([&] { r.bytes(3); }, 1);
    expectShort([&] { r.bytes(-1); }, 1);
    EXPECT_EQ(r.u16(), 0x0203);
    expectShort([&] { r.bytes(1); }, 3);
}

}  // namespace
}  // namespace quillmere
