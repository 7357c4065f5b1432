// Result codes shared by the control library, the player, the control tool, the tone server and
// the platform layers. 0 is success; every other value names a reason.
#pragma once
#include "qxtypes.h"

enum : u32 {
    RESULT_SUCCESS = 0,
    RESULT_WAIT_FAILED = 4,            // a semaphore wait failed
    RESULT_ABANDONED = 7,              // semaphore held; the previous holder died holding it
    RESULT_INVALID_DATA = 13,          // unexpected channel or data; no client address yet
    RESULT_BUFFER_TOO_SMALL = 21,      // a registry string was read but the caller's buffer is under 255
    RESULT_NOT_SUPPORTED = 50,         // a library message without a handler
    RESULT_INVALID_PARAMETER = 87,     // invalid parameter or missing required registry value
    RESULT_WAIT_TIMEOUT = 258,         // a semaphore wait timed out
    RESULT_ALREADY_RUNNING = 1242,     // exit code: another instance, unreadable state, no shared block
};
