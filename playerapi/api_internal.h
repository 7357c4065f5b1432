// Helpers shared by the sources of the control library; not part of its interface.
#pragma once
#include "qovampapi.h"

// Levels at which the library logs: failures and trace.
enum : u8 {
    API_LOG_ERROR = 2,
    API_LOG_TRACE = 15,
};

// Service-wide key of the player: "\Services\<service>\Parameters".
#define API_SERVICE_KEY_FORMAT "\\Services\\%s\\Parameters"
// Per-channel key, without the leading backslash: "Services\<service>\Parameters\<2 digits>".
#define API_CHANNEL_KEY_FORMAT "Services\\%s\\Parameters\\%2.2d"
// Room for a formatted key or log text.
enum : u32 { API_TEXT_LEN = 256 };

// Formats `format` into a text and logs it through qovamp_LogMsg.
void apiLogf(u8 level, u32 eventCode, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A result shown as the library's messages show it: its low 16 bits, signed.
inline int apiLowResult(u32 result) { return static_cast<s16>(result & 0xFFFF); }

// Byte order of the block's ports and addresses (network order: most significant byte first).
inline u16 apiNet16(u16 host) {
    const u8 b[2] = {static_cast<u8>(host >> 8), static_cast<u8>(host)};
    u16 out;
    __builtin_memcpy(&out, b, 2);
    return out;
}
inline u32 apiNet32(u32 host) {
    const u8 b[4] = {static_cast<u8>(host >> 24), static_cast<u8>(host >> 16),
                     static_cast<u8>(host >> 8), static_cast<u8>(host)};
    u32 out;
    __builtin_memcpy(&out, b, 4);
    return out;
}
inline u16 apiHost16(u16 net) {
    u8 b[2];
    __builtin_memcpy(b, &net, 2);
    return static_cast<u16>(b[0] << 8 | b[1]);
}
inline u32 apiHost32(u32 net) {
    u8 b[4];
    __builtin_memcpy(b, &net, 4);
    return u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3];
}
