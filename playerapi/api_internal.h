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

// As regReadDword for a field that holds only low..high: a number outside is reported by the
// registry (as a line that cannot be parsed is) and answered 87, so the field keeps its default.
u32 regReadDwordInRange(const char* key, const char* valueName, u32 low, u32 high, u32* out);

// The ranges of the fields the registry values go into.
enum : u32 {
    REG_U8_MAX = 0xFF,
    REG_U16_MAX = 0xFFFF,
};

// Formats `format` into a text and logs it through qovamp_LogMsg.
void apiLogf(u8 level, u32 eventCode, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A result shown as the library's messages show it: its low 16 bits, signed.
inline int apiLowResult(u32 result) { return static_cast<s16>(result & 0xFFFF); }
