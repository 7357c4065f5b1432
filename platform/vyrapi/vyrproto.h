// The wire protocol between libvyrapi and the media-services manager (or tools/zrvsim), over a UNIX
// stream socket. Shared by both ends; nothing here touches a socket.
//
// Every frame:
//   offset 0  u32  frame length in bytes, this header included (VYR_FRAME_HEADER_BYTES..VYR_FRAME_MAX_BYTES)
//   offset 4  u16  operation code (VYR_OP_...)
//   offset 6       the operation's fields, in the order listed below, each big-endian
// The length must match the operation's fields exactly; a frame that does not is rejected whole.
//
// Client to manager. Each request carries a sequence number that the manager's VYR_OP_ACK repeats;
// the ACK's result is what the request operation returns. HELLO is sent once by VyrConnectionOpen,
// and the manager sends nothing else before it acknowledges HELLO with 0:
//   HELLO           seq, version u32
//   CONFIG_QUERY    seq, context
//   SIG_OPEN        seq, context, reserved u32
//   CLIENT_ADDRESS  seq, context
//   SIG_CONFIGURE   seq, context, sigChannel u16, filter[VYR_FILTER_BYTES]
//   SIG_DATA_SEND   seq, context, sigChannel u16, length u16, data[length]
//   MEDIA_OPEN      seq, context, type u32, reserved u32
//   MEDIA_QUERY     seq, context, mediaChannel u16
//   MEDIA_CONFIGURE seq, context, mediaChannel u16, block[VYR_MEDIA_CONFIG_BYTES], reserved u32, mask u32
// Manager to client:
//   ACK             seq, result u32 (0 = request accepted, else its refusal code)
//   RESPONSE        msgId u16, context u32, result u32, length u16, data[length]
//   EVENT           msgId u16, handle u16, length u16, data[length]
// RESPONSE data is the message's data area (message offset 14 on) with its 16-bit fields big-endian;
// the configuration response's address is 4 bytes in network order. EVENT data is opaque bytes.
#pragma once
#include "qxtypes.h"
#include "vyrapi/vyrapi.h"

enum : u16 {
    VYR_OP_HELLO = 0x0100,
    VYR_OP_CONFIG_QUERY = 0x0101,
    VYR_OP_SIG_OPEN = 0x0102,
    VYR_OP_CLIENT_ADDRESS = 0x0103,
    VYR_OP_SIG_CONFIGURE = 0x0104,
    VYR_OP_SIG_DATA_SEND = 0x0105,
    VYR_OP_MEDIA_OPEN = 0x0106,
    VYR_OP_MEDIA_QUERY = 0x0107,
    VYR_OP_MEDIA_CONFIGURE = 0x0108,
    VYR_OP_ACK = 0x0201,
    VYR_OP_RESPONSE = 0x0202,
    VYR_OP_EVENT = 0x0203,
};

enum : u32 {
    VYR_PROTO_VERSION = 1,
    VYR_FRAME_HEADER_BYTES = 6,
    VYR_RESPONSE_MAX_DATA = 64,    // bytes of response data (message offsets 14..77)
    VYR_SEND_MAX_DATA = 1024,      // bytes of one signalling-channel data send
    VYR_FRAME_MAX_BYTES = 2048,    // largest frame either side sends or accepts
};
static_assert(u32(VYR_FRAME_HEADER_BYTES) + 12 + u32(VYR_SEND_MAX_DATA) <= u32(VYR_FRAME_MAX_BYTES));
static_assert(u32(VYR_FRAME_HEADER_BYTES) + 6 + u32(VYR_EVENT_MAX_DATA) <= u32(VYR_FRAME_MAX_BYTES));
static_assert(u32(VYR_OFF_RESP_DATA) + u32(VYR_RESPONSE_MAX_DATA) >= u32(VYR_RESPONSE_MIN_BYTES));

// Whole frame sizes of the fixed-size frames (header included).
enum : u32 {
    VYR_ACK_FRAME_BYTES = 14,
    VYR_HELLO_FRAME_BYTES = 14,
    VYR_SIG_CONFIGURE_FRAME_BYTES = 32,
    VYR_MEDIA_CONFIGURE_FRAME_BYTES = 191,
};

// Results of the frame codec (besides RESULT_SUCCESS).
enum : u32 {
    VYR_PROTO_INCOMPLETE = 1,      // fewer bytes than the frame's length: read more
    VYR_PROTO_BAD_LENGTH = 2,      // length outside the frame limits: the stream cannot be resynchronised
    VYR_PROTO_BAD_OP = 3,          // unknown operation code (the frame can be skipped)
    VYR_PROTO_BAD_FIELDS = 4,      // the fields do not fill the frame exactly (the frame can be skipped)
    VYR_PROTO_NO_ROOM = 5,         // encoding: the output buffer or a data length is too large
    VYR_PROTO_SHORT_RESPONSE = 6,  // a response with less data than its message id needs (skipped)
};

// One decoded frame: the union of every operation's fields; those an operation lacks stay 0.
// `data` points into the buffer that was decoded (or, for encoding, at the caller's bytes).
struct VyrFrame {
    u16 op;            // VYR_OP_...
    u32 seq;           // requests and ACK
    u32 context;       // requests and RESPONSE
    u32 result;        // ACK and RESPONSE
    u32 version;       // HELLO
    u32 type;          // MEDIA_OPEN
    u32 reserved;      // SIG_OPEN, MEDIA_OPEN, MEDIA_CONFIGURE
    u32 mask;          // MEDIA_CONFIGURE
    u16 msgId;         // RESPONSE and EVENT
    u16 channel;       // signalling- or media-channel handle of a request; EVENT handle
    u16 dataLength;    // bytes at `data`: filter 16, block 167, or the variable data
    const u8* data;
};

// Checks the header of the bytes received so far. RESULT_SUCCESS with *frameLength set when a whole
// frame is there; VYR_PROTO_INCOMPLETE when more bytes are needed (*frameLength set once the header is
// complete); VYR_PROTO_BAD_LENGTH when the stated length is impossible.
u32 VyrFrameLength(const u8* buffer, u32 available, u32* frameLength);

// Decodes one whole frame of `length` bytes (the length VyrFrameLength gave). Reads nothing beyond
// `length`; checks every inner length against what the frame holds. Results as above.
u32 VyrDecodeFrame(const u8* buffer, u32 length, VyrFrame* frame);

// Encodes `frame` (fields of its op only) into `out`, at most `capacity` bytes; *written = length.
u32 VyrEncodeFrame(const VyrFrame* frame, u8* out, u32 capacity, u32* written);

// A RESPONSE frame with `length` bytes of data at `data` (which the frame points at, not copies).
VyrFrame VyrResponseFrame(u16 msgId, u32 context, u32 result, const u8* data, u16 length);

// An EVENT frame on `handle` with `length` bytes of data at `data` (pointed at, not copied).
VyrFrame VyrEventFrame(u16 msgId, u16 handle, const u8* data, u16 length);

// Name of an operation for logs ("config-query", ...), "unknown" for others.
const char* VyrOpName(u16 op);
