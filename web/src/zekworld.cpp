#include "zekworld.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zekfd.h"
#include "zekintake.h"
#include "zeklock.h"
#include "zekoutput.h"
#include "zekpaths.h"
#include "zekstatus.h"

namespace {

enum { WEB_UMASK = 022 };

// A standard descriptor that the caller left closed would be taken by the next file opened, and
// the response written into it: each is opened on /dev/null instead.
void OpenMissingStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
}

void CloseInheritedDescriptors()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
        close(static_cast<int>(fd));
    }
}

bool EnterWorkDir()
{
    const UniqueFd folder(OpenPrivateFolder(strWorkDir));
    return folder.Valid() && fchdir(folder.Get()) == 0;
}

}  // namespace

int SonveyProgramMain(int argc, char* argv[])
{
    // Inherited from a starter that ignores SIGCHLD, the kernel would reap every child at once,
    // and no wait could tell how tar or a restore script ended.
    signal(SIGCHLD, SIG_DFL);
    if (IsWebRun()) {
        OpenMissingStandardDescriptors();
        CloseInheritedDescriptors();
        umask(WEB_UMASK);
        if (!EnterWorkDir()) {
            printf("%s <p> Zeksupport Error : Cannot use the working folder \"%s\"",
                   strResponseHeader, strWorkDir);
            return ZEK_FAILURE;
        }
    }
    // A write past the caller's file size limit fails with a text, instead of killing the run.
    signal(SIGXFSZ, SIG_IGN);
    return SonveyMain(argc, argv);
}
