// Network byte order of the values the block holds (ports and addresses) and of the RTP header.
#pragma once
#include <cstdio>
#include <cstring>

#include "qxtypes.h"

// A 16-bit value stored in network order, as a number.
inline u16 NetToHost16(u16 stored) {
    u8 b[2];
    std::memcpy(b, &stored, sizeof b);
    return static_cast<u16>(b[0] << 8 | b[1]);
}

// Writes `value` at `out`, most significant byte first.
inline void PutBigEndian16(u8* out, u16 value) {
    out[0] = static_cast<u8>(value >> 8);
    out[1] = static_cast<u8>(value);
}

inline void PutBigEndian32(u8* out, u32 value) {
    out[0] = static_cast<u8>(value >> 24);
    out[1] = static_cast<u8>(value >> 16);
    out[2] = static_cast<u8>(value >> 8);
    out[3] = static_cast<u8>(value);
}

// Dotted form of an IPv4 address stored in network order, first octet first.
struct DottedAddress {
    char text[16];   // "255.255.255.255" and the terminator
};
inline DottedAddress FormatDotted(u32 stored) {
    u8 b[4];
    std::memcpy(b, &stored, sizeof b);
    DottedAddress out;
    std::snprintf(out.text, sizeof out.text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return out;
}
