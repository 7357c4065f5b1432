// Inside libvyrapi: the one connection to the manager that the request operations go through.
#pragma once
#include "qxtypes.h"
#include "vyrapi/vyrproto.h"

// Sends one request frame (its `seq` is filled in here) and waits for the manager's acknowledgement,
// all of it within the acknowledgement timeout and the connection's deadline. Returns the first
// acknowledged result (0 = accepted), VYR_ERR_NOT_CONNECTED without an open connection or once it is
// lost or closing, VYR_ERR_SEND_FAILED when the frame cannot be written, VYR_ERR_TIMEOUT when the
// frame is not taken or acknowledged in time. A timeout, or a frame written only in part, gives the
// connection up as lost. Safe from any thread, the callback's included. The frame's data is encoded
// (copied) before anything is sent.
u32 VyrSendRequest(VyrFrame* frame);

// Milliseconds a request waits for its acknowledgement: QX_ZRV_ACK_TIMEOUT_MS, default 5000.
u32 VyrAckTimeoutMs(void);
