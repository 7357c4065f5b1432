#include "zekdir.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool IsDotOrDotDot(const char* name)
{
    return name != nullptr && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0);
}

DIR* OpenDirectoryAt(int parentFd, const char* name, int flags)
{
    if (name == nullptr) {
        return nullptr;
    }
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
    }
    return dir;
}
