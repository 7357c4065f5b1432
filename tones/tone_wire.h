// Byte-level helpers for the tone server's messages and frames.
//
// Media-services messages are packed, in host byte order, with 32-bit fields at unaligned offsets:
// they are read and written field by field with memcpy. FUMP frames carry their 16-bit fields high
// byte first and are written byte by byte.
#pragma once
#include <cstring>

#include "qxtypes.h"

// The 16-bit value at `offset` of a packed message, host order.
inline u16 WireGetU16(const u8* msg, u32 offset) {
    u16 v;
    std::memcpy(&v, msg + offset, sizeof v);
    return v;
}

// The 32-bit value at `offset` of a packed message, host order.
inline u32 WireGetU32(const u8* msg, u32 offset) {
    u32 v;
    std::memcpy(&v, msg + offset, sizeof v);
    return v;
}

// Stores a 16-bit value at `offset` of a packed block, host order.
inline void WirePutU16(u8* block, u32 offset, u16 v) { std::memcpy(block + offset, &v, sizeof v); }

// Stores a 32-bit value at `offset` of a packed block, host order.
inline void WirePutU32(u8* block, u32 offset, u32 v) { std::memcpy(block + offset, &v, sizeof v); }

// Stores a 16-bit value at `offset` of a frame, high byte first.
inline void WirePutU16Be(u8* frame, u32 offset, u16 v) {
    frame[offset] = static_cast<u8>(v >> 8);
    frame[offset + 1] = static_cast<u8>(v & 0xFF);
}

// The 16-bit value at `offset` of a frame, high byte first.
inline u16 WireGetU16Be(const u8* frame, u32 offset) {
    return static_cast<u16>((frame[offset] << 8) | frame[offset + 1]);
}

// The value with its two bytes exchanged (0x0102 -> 0x0201).
inline u16 SwapBytes16(u16 v) { return static_cast<u16>((v << 8) | (v >> 8)); }
