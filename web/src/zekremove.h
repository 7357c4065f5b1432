// In-process removal of a tree, never following a symbolic link.
#pragma once

// Removes the entry name of the folder open on parentFd (AT_FDCWD for a path), with all that lies
// below it; a symbolic link is removed as a link. A missing entry is no failure. Returns false when
// anything could not be removed.
bool RemoveTreeAt(int parentFd, const char* name);
