// Result codes shared by the control library, the player, the control tool, the tone server and
// the platform layers. 0 is success; every other value names a reason.
//
// Every family of result and exit codes in the system: prefix, header, values, meaning. The four
// result families share one numbering (2, 5 and 6 mean the same in each), so a result passed on
// from a lower layer keeps its meaning; exit statuses are numbered per program.
//   RESULT_      here                     0..1242      shared results of every layer
//   KESTA_ERR_   kesta/kesta.h            2..1006      OS-abstraction failures (from errno)
//   QXU_ERR_     qxushared/qxushared.h    2..1060      registry, diagnostic log, service manager
//   VYR_ERR_     vyrapi/vyrapi.h          5, 1168..1460   connection to the media services (ZRV);
//                                                      ZRV's own request results pass unchanged
//   SNMP_STATUS_ subagent/subagent.h      5            SNMP error status of a refused set
//   EXIT_        player/log.h             0, 1, 666, 1242   exit codes of QovAmp
//   CTL_EXIT_    playerctl/qovampctl.h    0..3         exit statuses of qovampctl
//   ZEK_         web/src/zekstatus.h      0..6         exit statuses of SonveyZekSupport
// Beldrin exits with 0, RESULT_ALREADY_RUNNING or the failing request's result (a VYR_ERR_ or
// ZRV's; 1 for one whose low 8 bits are 0); Tessik's own failures (bad command line, failed start)
// exit with 1.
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
