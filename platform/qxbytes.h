// Byte order of 16- and 32-bit values, in one place for every program, layer and tool.
//
// Wire fields (RTP header, FUMP frames, the libvyrapi protocol) are big-endian: most significant
// byte first. Packed host records (the callback's messages, the media configuration block) keep
// host order at unaligned offsets. Records in shared memory hold ports and addresses in network
// order as plain numbers. Every access goes byte by byte or through memcpy, so any alignment is fine.
#pragma once
#include <cstdio>
#include <cstring>

#include "qxtypes.h"

// The big-endian 16-bit value at `p`.
constexpr u16 GetBe16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// The big-endian 32-bit value at `p`.
constexpr u32 GetBe32(const u8* p) {
    return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | u32{p[3]};
}

// Stores `v` at `p`, most significant byte first.
constexpr void PutBe16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

// Stores `v` at `p`, most significant byte first.
constexpr void PutBe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// The host-order 16-bit value at `p`.
inline u16 GetHost16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The host-order 32-bit value at `p`.
inline u32 GetHost32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Stores `v` at `p` in host order.
inline void PutHost16(u8* p, u16 v) { std::memcpy(p, &v, sizeof v); }

// Stores `v` at `p` in host order.
inline void PutHost32(u8* p, u32 v) { std::memcpy(p, &v, sizeof v); }

// Ports and addresses kept in network order inside host records: the number whose bytes in
// memory are `host` most significant first (htons/htonl).
inline u16 HostToNet16(u16 host) {
    u8 b[2];
    PutBe16(b, host);
    return GetHost16(b);
}
inline u32 HostToNet32(u32 host) {
    u8 b[4];
    PutBe32(b, host);
    return GetHost32(b);
}

// The value of a number kept in network order (ntohs/ntohl): the same exchange, its own inverse.
inline u16 NetToHost16(u16 stored) { return HostToNet16(stored); }
inline u32 NetToHost32(u32 stored) { return HostToNet32(stored); }

// The value with its two bytes exchanged (0x0102 -> 0x0201), whatever the host order: how the
// tone server keeps the client address and the TN that the manager reports.
constexpr u16 SwapBytes16(u16 v) { return static_cast<u16>(v << 8 | v >> 8); }

// Dotted form of an IPv4 address stored in network order, first octet first.
struct DottedAddress {
    char text[16];   // "255.255.255.255" and the terminator
};
inline DottedAddress FormatDotted(u32 stored) {
    u8 b[4];
    PutHost32(b, stored);
    DottedAddress out;
    std::snprintf(out.text, sizeof out.text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return out;
}
