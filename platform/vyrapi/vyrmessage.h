// Turns a received RESPONSE or EVENT frame into the packed message layout that the callback reads
// (vyrapi.h): host byte order, fields at their fixed offsets. Pure; used by the library's reader.
#pragma once
#include "qxtypes.h"
#include "vyrapi/vyrproto.h"

enum : u32 {
    VYR_MESSAGE_MAX_BYTES = u32(VYR_EVENT_HEADER_BYTES) + u32(VYR_EVENT_MAX_DATA),  // largest message built
};
static_assert(u32(VYR_OFF_RESP_DATA) + u32(VYR_RESPONSE_MAX_DATA) <= u32(VYR_MESSAGE_MAX_BYTES));

// Builds the message of a decoded RESPONSE or EVENT frame into `message` (at least
// VYR_MESSAGE_MAX_BYTES bytes); *messageLength = the bytes handed to the callback. A response is at
// least VYR_RESPONSE_MIN_BYTES long, zero past the data sent (a field sent only in part included);
// the 16-bit fields of the known response ids are turned from big-endian into host order. Event
// data is copied unchanged. VYR_PROTO_SHORT_RESPONSE for a successful response with less data than
// its message id needs (never padded: zeros would read as values; a failed one needs none);
// RESULT_INVALID_PARAMETER for another op or a missing argument.
u32 VyrBuildMessage(const VyrFrame* frame, u8* message, u32 capacity, u32* messageLength);

// Builds the connection-lost event (0x2001, handle 0, no data); returns its length.
u32 VyrBuildDisconnectMessage(u8* message);
