// One run of qovampctl: attach, service check, parse, one command or the queries, detach.
#include <cstdio>

#include "qovampapi.h"
#include "qovampctl.h"

namespace {

// The control options in their order of precedence, with the command each posts.
struct ControlOption {
    const u32* flag;
    u8 command;
};
const ControlOption CONTROL_OPTIONS[] = {
    {&bControlDisable, CMD_DISABLE},       {&bControlEnable, CMD_ENABLE},
    {&bControlPause, CMD_PAUSE},           {&bControlPlay, CMD_PLAY},
    {&bControlStop, CMD_STOP},             {&bControlSkipFwd, CMD_SKIP_FORWARD},
    {&bControlSkipBack, CMD_SKIP_BACKWARD}, {&bControlConfigChanged, CMD_CONFIG_CHANGED},
};

// Posts the first control option that is set and detaches. False when no control option is set.
bool runControl(SharedBlock* block) {
    const u8 channel = static_cast<u8>(chanId & 0xFFu);
    for (const ControlOption& option : CONTROL_OPTIONS) {
        if (*option.flag == 0) {
            continue;
        }
        CmdParam param{};
        if (option.command == CMD_PLAY && trackId != CTL_NO_TRACK) {
            param.withTrack = 1;
            param.trackIndex = trackId;
        }
        // The library's answer is not reported: the tool never waits for the service.
        (void)qovamp_CmdChannel(channel, option.command, param);
        qovamp_libRelease(block);
        return true;
    }
    if (bCleanUp != 0) {
        qovamp_libRelease(block);
        qovamp_libClean();
        return true;
    }
    return false;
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
    if (processCmdLine(argc, argv) != CTL_EXIT_OK) {
        fflush(stdout);
        return CTL_EXIT_USAGE;
    }
    if (runControl(block)) {
        return CTL_EXIT_OK;
    }
    const u8 channel = static_cast<u8>(chanId & 0xFFu);
    if (bQueryStatus != 0) {
        printChannelStatus(channel);
    }
    if (bQueryRtp != 0) {
        printChannelRtp(channel);
    }
    fflush(stdout);
    qovamp_libRelease(block);
    return CTL_EXIT_OK;
}
