// Exit statuses of SonveyZekSupport and results of its command handlers.
#pragma once

enum {
    ZEK_SUCCESS = 0,          // success; also every session-directory request
    ZEK_FAILURE = 1,          // refused request, usage error, export of an unknown object
    ZEK_ARCHIVE_FAILED = 3,   // archive cannot be opened or is refused, or tar fails; a mount
                              // point inside the data tree, a linked tree on export, too little
                              // free space, a write past a limit; an import that failed leaves
                              // the old data in place
    ZEK_BUSY = 4,             // another import, export or clean-up held the lock too long, or
                              // the lock file cannot be used: nothing was done
    ZEK_START_FAILED = 5,     // the start script of an import failed (the application is
                              // stopped), or the import's worker was killed
    ZEK_NO_SUCH_IMPORT = 6,   // import of an unknown object
};

// Length of every path buffer, terminator included: a path holds at most 99 characters.
enum { ZEK_PATH_MAX = 100 };
