// One run of qovampctl: attach, service check, parse, one command or the queries, detach.
#include <cstdio>

#include "qovampapi.h"
#include "qovampctl.h"

namespace {

// The control options in their order of precedence, with the command each posts.
struct ControlOption {
    u32 CtlOptions::*flag;
    u8 command;
};
const ControlOption CONTROL_OPTIONS[] = {
    {&CtlOptions::bControlDisable, CMD_DISABLE},
    {&CtlOptions::bControlEnable, CMD_ENABLE},
    {&CtlOptions::bControlPause, CMD_PAUSE},
    {&CtlOptions::bControlPlay, CMD_PLAY},
    {&CtlOptions::bControlStop, CMD_STOP},
    {&CtlOptions::bControlSkipFwd, CMD_SKIP_FORWARD},
    {&CtlOptions::bControlSkipBack, CMD_SKIP_BACKWARD},
    {&CtlOptions::bControlConfigChanged, CMD_CONFIG_CHANGED},
};

// Carries out the first control option that is set and detaches: the exit status. -1 when no
// control option is set (nothing done).
int runControl(SharedBlock* block, const CtlOptions& o) {
    const u8 channel = static_cast<u8>(o.chanId & 0xFFu);
    for (const ControlOption& option : CONTROL_OPTIONS) {
        if (o.*option.flag == 0) {
            continue;
        }
        CmdParam param{};
        if (option.command == CMD_PLAY && o.trackId != CTL_NO_TRACK) {
            param.withTrack = 1;
            param.trackIndex = o.trackId;
        }
        // The tool never waits for the service; it only tells when nothing could be posted. A
        // channel or command the library refuses stays unreported.
        const u32 posted = qovamp_PostChannel(channel, option.command, param);
        qovamp_libRelease(block);
        if (posted != RESULT_SUCCESS && posted != RESULT_INVALID_PARAMETER) {
            printf("STATE:ERROR - COMMAND NOT POSTED\n");
            fflush(stdout);
            return CTL_EXIT_NOT_POSTED;
        }
        return CTL_EXIT_OK;
    }
    if (o.bCleanUp != 0) {
        qovamp_libRelease(block);
        qovamp_libClean();
        return CTL_EXIT_OK;
    }
    return -1;
}

}  // namespace

int qovampctlRun(int argc, char** argv) {
    SharedBlock* block = qovamp_libConnect();
    globalShared = block;
    if (block == nullptr) {
        // Nothing may be read from or posted to a block that is not there.
        printf("STATE:ERROR - CONTROL BLOCK NOT ATTACHED\n");
        fflush(stdout);
        return CTL_EXIT_NO_BLOCK;
    }
    if (qovamp_QryServerActive() == 0) {
        printf("STATE:INACTIVE SERVER");
        fflush(stdout);
        qovamp_libRelease(block);
        return CTL_EXIT_INACTIVE;
    }
    const CtlOptions options = processCmdLine(argc, argv);
    if (options.status != CTL_EXIT_OK) {
        fflush(stdout);
        qovamp_libRelease(block);
        return options.status;
    }
    const int controlled = runControl(block, options);
    if (controlled >= 0) {
        return controlled;
    }
    const u8 channel = static_cast<u8>(options.chanId & 0xFFu);
    if (options.bQueryStatus != 0) {
        printChannelStatus(channel);
    }
    if (options.bQueryRtp != 0) {
        printChannelRtp(channel);
    }
    fflush(stdout);
    qovamp_libRelease(block);
    return CTL_EXIT_OK;
}
