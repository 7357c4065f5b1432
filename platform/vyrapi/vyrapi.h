// libvyrapi: the media-services client library, written here over a UNIX stream socket to the
// media-services manager ZRV (QX_ZRV_SOCKET, default /run/qx/zrv.sock).
//
// Every request returns as soon as the manager has acknowledged it: 0 = accepted, anything else
// = refused (no response follows). No request waits longer than QX_ZRV_ACK_TIMEOUT_MS (default
// 5000) in all, for its turn to write, for the socket to take its frame and for the
// acknowledgement, nor past the deadline of VyrConnectionDeadlineSet; past that it fails with
// VYR_ERR_TIMEOUT. A manager that does not take a request or acknowledge it in time is taken as
// hung, and the connection counts as lost from then on. The first acknowledgement of a request
// decides; another one is a protocol error (reported on standard error). The outcome of an
// accepted request arrives later as a response message, handed to the callback given to
// VyrConnectionOpen, on one thread of the library, one message at a time. A response reaches the
// callback only when it answers a request that the manager accepted and that no response has
// answered yet, with the same context (the oldest such request takes it); any other response is a
// protocol error, reported on standard error (rate-limited) and dropped. The signalling-channel
// close response (0x1012), which no request asks for, always passes. Data that a request
// points at (filter, configuration block, frame) is copied before the request returns.
//
// The library's reports on standard error never make it wait: a line that cannot be written at
// once is not written. Reports of frames the manager should not have sent are rate-limited: the
// first of a run in full, the next ones as a count (at most one line a minute, and the rest when
// the connection ends).
#pragma once
#include "qxresult.h"
#include "qxtypes.h"

enum : u32 {
    VYR_ERR_ACCESS_DENIED = 5,      // the manager's socket is there but does not let this user in
    VYR_ERR_NOT_CONNECTED = 1168,   // no connection open (or it was lost)
    VYR_ERR_CONNECT_FAILED = 1225,  // the manager's socket cannot be reached (nothing listens there)
    VYR_ERR_ALREADY_OPEN = 1202,    // VyrConnectionOpen called twice
    VYR_ERR_SEND_FAILED = 1231,     // the request could not be written to the manager
    VYR_ERR_TIMEOUT = 1460,         // the manager did not take or acknowledge the request in time
};

// ---- Messages handed to the callback ----
// A message is packed: no padding, 16- and 32-bit fields in the host's byte order at fixed offsets
// (the 32-bit fields at 6 and 10 are not aligned). The library checks every frame it receives
// against what actually arrived: a successful response (result 0) with less data than its message
// id needs is dropped (reported on standard error), never padded; a failed response needs no data.
// A response is handed on as at least VYR_RESPONSE_MIN_BYTES bytes, zero past the data sent (a
// field sent only in part is zero); an event as VYR_EVENT_HEADER_BYTES + its data length. Messages
// the callback is too slow for are dropped beyond a bound (reported on standard error);
// acknowledgements never wait behind them.
enum : u16 {
    VYR_KIND_RESPONSE = 1,
    VYR_KIND_EVENT = 2,
};
enum : u32 {
    VYR_OFF_KIND = 0,          // u16
    VYR_OFF_MSG_ID = 4,        // u16
    VYR_OFF_CONTEXT = 6,       // u32, responses
    VYR_OFF_RESULT = 10,       // u32, responses
    VYR_OFF_RESP_DATA = 14,    // response data
    VYR_OFF_EVT_HANDLE = 6,    // u16, events
    VYR_OFF_EVT_LENGTH = 8,    // u16, events
    VYR_OFF_EVT_DATA = 10,     // event data
    VYR_RESPONSE_MIN_BYTES = 32,
    VYR_EVENT_HEADER_BYTES = 10,
    VYR_EVENT_MAX_DATA = 1024,
    VYR_FILTER_BYTES = 16,
    VYR_MEDIA_CONFIG_BYTES = 167,
};
// Message ids.
enum : u16 {
    VYR_RESP_CONFIG_QUERY = 0x1001,
    VYR_RESP_SIG_OPEN = 0x1011,
    VYR_RESP_SIG_CLOSE = 0x1012,
    VYR_RESP_SIG_CONFIGURE = 0x1014,
    VYR_RESP_SIG_DATA_SEND = 0x1015,
    VYR_RESP_MEDIA_OPEN = 0x1021,
    VYR_RESP_MEDIA_QUERY = 0x1023,
    VYR_RESP_MEDIA_CONFIGURE = 0x1024,
    VYR_RESP_CLIENT_ADDRESS = 0x1031,
    VYR_EVT_DISCONNECTED = 0x2001,
    VYR_EVT_SIG_DATA = 0x2011,
};

// The message callback; its result is passed back to the library (written to standard error, with
// the message id, when QX_ZRV_TRACE=1).
typedef s32 (*VyrMessageCallback)(const void* message);

// ---- Operations ----

// Connects to the manager; from then on every response and event goes to `callback`. `reserved`
// must be 0. Returns once the manager has accepted the connection (0) or refused it (its code);
// VYR_ERR_CONNECT_FAILED when nothing listens on the socket (or there is none),
// VYR_ERR_ACCESS_DENIED when the socket does not let this user in, VYR_ERR_TIMEOUT when the
// manager neither takes the connection nor acknowledges it within QX_ZRV_ACK_TIMEOUT_MS (both
// together).
u32 VyrConnectionOpen(u32 reserved, VyrMessageCallback callback);
// Bounds the requests of the open connection: from now on each one ends within `milliseconds` of
// this call at the latest (a request already under way keeps its own time limit), and once that
// moment has passed every request fails at once with VYR_ERR_TIMEOUT. A later call can only bring
// the moment nearer. For a stop that must end in time. VYR_ERR_NOT_CONNECTED when none is open.
u32 VyrConnectionDeadlineSet(u32 milliseconds);
// Closes the connection and stops the library's threads, waiting for a callback in progress to
// return (its requests fail at once); messages not yet delivered are dropped. 0 also after the connection was lost;
// VYR_ERR_NOT_CONNECTED when none is open. Must not be called from the callback (87 there).
u32 VyrConnectionClose(void);
// Asks for the configuration (own address); answered by 0x1001.
u32 VyrConfigurationQuery(u32 context);
// Asks for a signalling channel; answered by 0x1011 with its handle.
u32 VyrSignalingChannelOpen(u32 context, u32 reserved);
// Asks for a client address; answered by 0x1031 with LAD and STNX.
u32 VyrClientAddressAssign(u32 context);
// Sets the receive filter (VYR_FILTER_BYTES bytes) of a signalling channel; answered by 0x1014.
u32 VyrSignalingChannelConfigure(u32 context, u16 sigChannel, const u8* filter);
// Sends one frame of `length` bytes (1 to 1024) on a signalling channel; answered by 0x1015.
u32 VyrSignalingChannelDataSend(u32 context, u16 sigChannel, const u8* frame, u16 length);
// Asks for a media channel; answered by 0x1021 with its handle.
u32 VyrMediaChannelOpen(u32 context, u32 type, u32 reserved);
// Queries a media channel; answered by 0x1023 with its TN.
u32 VyrMediaChannelQuery(u32 context, u16 mediaChannel);
// Configures a media channel with a VYR_MEDIA_CONFIG_BYTES-byte block; answered by 0x1024.
u32 VyrMediaChannelConfigure(u32 context, u16 mediaChannel, const u8* block, u32 reserved, u32 mask);
