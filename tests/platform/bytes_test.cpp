// Byte order helpers: every row read and written at each alignment, with guard bytes around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "qxbytes.h"

namespace {

constexpr u8 WIRE[4] = {0x01, 0x02, 0x03, 0x04};
static_assert(GetBe16(WIRE) == 0x0102 && GetBe32(WIRE) == 0x01020304, "usable at compile time");
static_assert(SwapBytes16(0x0102) == 0x0201);

struct BytesCase {
    const char* name;
    u8 wire[4];          // network order, first byte first
    u16 be16;            // value of the first two bytes
    u32 be32;            // value of the four bytes
    u16 swapped16;       // be16 with its bytes exchanged
    const char* dotted;  // the four bytes as an IPv4 address
};

const BytesCase CASES[] = {
    {"zero", {0x00, 0x00, 0x00, 0x00}, 0x0000, 0x00000000, 0x0000, "0.0.0.0"},
    {"counting", {0x01, 0x02, 0x03, 0x04}, 0x0102, 0x01020304, 0x0201, "1.2.3.4"},
    {"top bit set", {0x80, 0x00, 0x00, 0x01}, 0x8000, 0x80000001, 0x0080, "128.0.0.1"},
    {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFF, 0xFFFF, "255.255.255.255"},
    {"mixed halves", {0xC0, 0xA8, 0x01, 0x0A}, 0xC0A8, 0xC0A8010A, 0xA8C0, "192.168.1.10"},
    {"low byte high", {0x00, 0xFF, 0x7F, 0x80}, 0x00FF, 0x00FF7F80, 0xFF00, "0.255.127.128"},
};

constexpr u8 GUARD = 0xA5;
constexpr size_t BUFFER = 12;

// The first `n` wire bytes as the host keeps a number in memory.
std::vector<u8> HostLayout(const u8* wire, size_t n) {
    std::vector<u8> out(wire, wire + n);
    if (std::endian::native == std::endian::little) std::reverse(out.begin(), out.end());
    return out;
}

// `bytes` at `offset` of a guarded buffer.
std::vector<u8> Guarded(size_t offset, const std::vector<u8>& bytes) {
    std::vector<u8> out(BUFFER, GUARD);
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(offset));
    return out;
}

template <typename T>
T FromMemory(const std::vector<u8>& bytes) {
    T v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

TEST(QxBytes, EveryHelperAgreesWithTheByteLayoutAtEveryAlignment) {
    for (const BytesCase& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> wire16(c.wire, c.wire + 2);
        const std::vector<u8> wire32(c.wire, c.wire + 4);
        const std::vector<u8> host16 = HostLayout(c.wire, 2);
        const std::vector<u8> host32 = HostLayout(c.wire, 4);
        for (size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("offset " + std::to_string(offset));
            // Big-endian.
            EXPECT_EQ(GetBe16(Guarded(offset, wire16).data() + offset), c.be16);
            EXPECT_EQ(GetBe32(Guarded(offset, wire32).data() + offset), c.be32);
            std::vector<u8> out(BUFFER, GUARD);
            PutBe16(out.data() + offset, c.be16);
            EXPECT_EQ(out, Guarded(offset, wire16));
            out.assign(BUFFER, GUARD);
            PutBe32(out.data() + offset, c.be32);
            EXPECT_EQ(out, Guarded(offset, wire32));
            // Host order.
            EXPECT_EQ(GetHost16(Guarded(offset, host16).data() + offset), c.be16);
            EXPECT_EQ(GetHost32(Guarded(offset, host32).data() + offset), c.be32);
            out.assign(BUFFER, GUARD);
            PutHost16(out.data() + offset, c.be16);
            EXPECT_EQ(out, Guarded(offset, host16));
            out.assign(BUFFER, GUARD);
            PutHost32(out.data() + offset, c.be32);
            EXPECT_EQ(out, Guarded(offset, host32));
        }
        // Numbers kept in network order inside host records.
        EXPECT_EQ(HostToNet16(c.be16), FromMemory<u16>(wire16));
        EXPECT_EQ(HostToNet32(c.be32), FromMemory<u32>(wire32));
        EXPECT_EQ(NetToHost16(FromMemory<u16>(wire16)), c.be16);
        EXPECT_EQ(NetToHost32(FromMemory<u32>(wire32)), c.be32);
        EXPECT_EQ(SwapBytes16(c.be16), c.swapped16);
        EXPECT_STREQ(FormatDotted(FromMemory<u32>(wire32)).text, c.dotted);
    }
}

}  // namespace
