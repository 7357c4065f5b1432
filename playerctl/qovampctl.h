// qovampctl: the operator's command-line tool for the player service QovAmp.
//
// One run attaches the shared control block, checks that the service is active, then either posts
// one control command or prints a channel's status and RTP parameters, detaches and exits. All
// output goes to standard output.
#pragma once
#include "qxtypes.h"

// Exit statuses of the tool.
enum : int {
    CTL_EXIT_OK = 0,            // a command was posted, queries printed, or nothing was asked
    CTL_EXIT_USAGE = 1,         // usage error; the usage text was printed
    CTL_EXIT_INACTIVE = 2,      // the service is not running ("STATE:INACTIVE SERVER")
    CTL_EXIT_NO_BLOCK = 3,      // the control block could not be attached
};

// ---- Option flags, set by processCmdLine and read by qovampctlRun (0 or 1 each) ----
extern u32 bQueryStatus;          // -qS
extern u32 bQueryRtp;             // -qR
extern u32 bControlDisable;       // -cD
extern u32 bControlEnable;        // -cE
extern u32 bControlPause;         // -cp
extern u32 bControlPlay;          // -cP[tid]
extern u32 bControlStop;          // -cS
extern u32 bControlSkipFwd;       // -csF
extern u32 bControlSkipBack;      // -csB
extern u32 bControlConfigChanged; // -cX
extern u32 bCleanUp;              // -cz
extern u16 chanId;                // channel word; only its low 8 bits reach the library
extern u16 trackId;               // play from this playlist entry; CTL_NO_TRACK = none

enum : u16 { CTL_NO_TRACK = 0xFFFF };

// Parses the command line (words argv[argc-1] down to argv[1]) into the globals above, which it
// first clears. CTL_EXIT_OK, or CTL_EXIT_USAGE after printing the usage text for a bad word (words
// to its left are then not looked at).
int processCmdLine(int argc, char** argv);

// Prints the usage text with `programName` in place of each %s.
void about(const char* programName);

// Prints the status block of one channel (STATE: ... REMAINING: and an empty line), or the
// invalid-channel line when the library refuses the channel.
void printChannelStatus(u8 channel);
// Prints the RTP block of one channel (RTP_SRC, RTP_DST and an empty line), or the invalid-channel
// line when the library refuses the channel.
void printChannelRtp(u8 channel);

// One whole run of the tool: attach, service check, parse, one command or the queries, detach.
// Returns the exit status (CTL_EXIT_).
int qovampctlRun(int argc, char** argv);
