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
    CTL_EXIT_NOT_POSTED = 4,    // the command was not posted: the semaphore was not had
};

enum : u16 { CTL_NO_TRACK = 0xFFFF };

// What the command line asks for, as processCmdLine parses it. The flags are 0 or 1 each.
struct CtlOptions {
    int status = 0;                  // CTL_EXIT_OK, or CTL_EXIT_USAGE after a bad word
    u32 bQueryStatus = 0;            // -qS
    u32 bQueryRtp = 0;               // -qR
    u32 bControlDisable = 0;         // -cD
    u32 bControlEnable = 0;          // -cE
    u32 bControlPause = 0;           // -cp
    u32 bControlPlay = 0;            // -cP[tid]
    u32 bControlStop = 0;            // -cS
    u32 bControlSkipFwd = 0;         // -csF
    u32 bControlSkipBack = 0;        // -csB
    u32 bControlConfigChanged = 0;   // -cX
    u32 bCleanUp = 0;                // -cz
    u16 chanId = 0;                  // channel word; only its low 8 bits reach the library
    u16 trackId = CTL_NO_TRACK;      // play from this playlist entry; CTL_NO_TRACK = none
};

// Parses the command line (words argv[argc-1] down to argv[1]). A bad word prints the usage text
// and gives status CTL_EXIT_USAGE (words to its left are then not looked at).
CtlOptions processCmdLine(int argc, char** argv);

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
