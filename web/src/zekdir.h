// Directory helpers shared by the session directories and the removal of trees.
#pragma once
#include <dirent.h>

// True for the entries "." and "..", which every walk passes by.
bool IsDotOrDotDot(const char* name);

// Opens the directory name relative to the directory open on parentFd (AT_FDCWD for a path),
// with flags added to O_RDONLY | O_DIRECTORY | O_CLOEXEC (O_NOFOLLOW to refuse a link). Returns
// the stream, or nullptr.
DIR* OpenDirectoryAt(int parentFd, const char* name, int flags);
