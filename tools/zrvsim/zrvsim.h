// zrvsim: a simulator of the media-services manager ZRV and of the telephone switch behind its
// signalling channel, speaking the libvyrapi wire protocol (platform/vyrapi/vyrproto.h). It answers
// each request as its scenario (the command line) says and writes one line per request and per FUMP
// frame received.
#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qxtypes.h"

// Requests by index: VYR_OP_HELLO + index is the operation code.
enum : u32 {
    ZRV_REQ_CONNECT = 0,
    ZRV_REQ_CONFIG_QUERY,
    ZRV_REQ_SIG_OPEN,
    ZRV_REQ_CLIENT_ADDRESS,
    ZRV_REQ_SIG_CONFIGURE,
    ZRV_REQ_DATA_SEND,
    ZRV_REQ_MEDIA_OPEN,
    ZRV_REQ_MEDIA_QUERY,
    ZRV_REQ_MEDIA_CONFIGURE,
    ZRV_REQ_COUNT,
    ZRV_ALL = 0xFFFFFFFFu,  // a count that never runs out
};

// How one kind of request is answered.
struct ZrvRule {
    u32 refuseCode;   // acknowledgement result while refusing (0 = accept)
    u32 refuseCount;  // how many of the first requests are refused (ZRV_ALL = every one)
    u32 failResult;   // result of the response while failing
    u32 failCount;    // how many of the first accepted requests get failResult
    u32 delayMs;      // the response (and what follows it) is sent this much later
};

// Something done unasked after the Nth answered request of one kind (never the connect's).
struct ZrvInjection {
    u32 request;             // ZRV_REQ_...
    u32 nth;                 // 1 = after the first
    enum Kind { CLOSE, DATA, DROP, FLOOD, RESPONSE, HANG, GARBAGE, DEAF, SLOW_ACK } kind;
    bool handleGiven;        // CLOSE: handle given, else the current signalling handle
    u16 handle;              // CLOSE: closed handle; DATA: event handle
    u32 result;              // CLOSE: the response's result
    u32 count;               // FLOOD: signalling-data events sent on the current signalling handle;
                             // GARBAGE: undecodable frames; RESPONSE: copies sent (1 unless given)
    u32 ackDelayMs;          // SLOW_ACK: every later acknowledgement comes this much later
    u16 msgId;               // RESPONSE: its message id (context 0, result 0)
    std::vector<u8> bytes;   // DATA: the event data; RESPONSE: the response data, as sent
};

enum : u32 {
    ZRV_FLOOD_MAX = 100000,            // events, frames or responses of one flood
    ZRV_PENDING_MAX = 1024 * 1024,     // bytes a client may leave unread before it is dropped
    ZRV_ACCEPT_PAUSE_MIN_MS = 50,      // after a failed accept (out of descriptors), doubled while
    ZRV_ACCEPT_PAUSE_MAX_MS = 1000,    //   it keeps failing, up to the maximum
};

struct ZrvScenario {
    std::string socketPath;          // where to listen
    int socketMode = -1;             // mode given to the socket (-1: as the umask leaves it)
    long socketGroup = -1;           // group given to the socket (-1: the process's)
    std::string outputPath;          // log lines go here; empty: standard output
    u8 address[4] = {127, 0, 0, 1};  // configuration response, network order
    u16 sigHandle = 1;               // signalling-channel handle
    u16 sigOpenValue = 0;            // value at offset 14 of the signalling-channel response
    u16 lad = 0x0102;                // client address
    u16 stnx = 0x0304;
    u16 mediaHandleBase = 0x100;     // media channel of context c gets base + c
    std::map<u32, u16> tn;           // TN by context; default 0x1200 + context
    u8 registerAck[256] = {};        // acknowledgement code of a registration, by tone id
    u8 deregisterAck[256] = {};      // same for a deregistration
    bool answerTones = true;         // answer Tone Admin Requests as the switch
    bool bareFailures = false;       // a response with a nonzero result carries no data
    u32 dropAfter = 0;               // close a connection after this many requests (0 = never)
    u32 ackDelayMs = 0;              // every acknowledgement, the connect's too, goes out this much later
    ZrvRule rules[ZRV_REQ_COUNT] = {};
    std::vector<ZrvInjection> injections;
};

// Parses the command line into `scenario`. 0 = run; 1 = usage error (message in *error);
// 2 = --help was asked for.
int ZrvParseOptions(int argc, char** argv, ZrvScenario* scenario, std::string* error);

// Writes the usage text.
void ZrvUsage(FILE* out);

// Name of a request kind as the options and the log lines spell it ("config-query", ...).
const char* ZrvRequestName(u32 request);

// Builds the switch's answer to a Tone Admin Request `frame` (`length` bytes) into `answer` (at
// least 17 bytes); returns its length, or 0 when the frame is no Tone Admin Request.
u16 ZrvToneAnswer(const ZrvScenario& scenario, const u8* frame, u16 length, u8* answer);

// Listens on scenario.socketPath (with its mode and group, when given) and serves clients until
// `stopFd` becomes readable. Sends never block: what a client does not read waits in its own
// queue, and a client that leaves more than ZRV_PENDING_MAX bytes unread is dropped. While accept
// fails for want of descriptors or memory, the listening socket is left alone for a pause that
// grows from ZRV_ACCEPT_PAUSE_MIN_MS to ZRV_ACCEPT_PAUSE_MAX_MS. Returns the process exit code: 0
// after a stop, 1 when the socket or the output cannot be set up.
int ZrvRun(const ZrvScenario& scenario, int stopFd);
