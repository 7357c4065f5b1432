// One import, export or clean-up at a time: an exclusive lock on a root-only file, held for the
// whole operation.
#pragma once

// Seconds a run waits for another one to finish before it is refused.
enum { ZEK_LOCK_WAIT_SECONDS = 30 };

// Makes the folder path (mode 0700) when it is missing, and checks that it is a folder of this
// process's user that no one else may write, never reached through a link. Returns an open
// descriptor of it (close-on-exec), or -1.
int OpenPrivateFolder(const char* path);

// Takes the lock, waiting up to waitSeconds for the run that holds it. Returns the descriptor that
// holds it (close-on-exec, so that nothing the run starts keeps it; a forked child shares it), or
// -1 when it is held too long or the lock file cannot be used; then a text for the response has
// been written to pOutputStream.
int AcquireDataLock(int waitSeconds);

// Gives the lock back (closes the descriptor; -1 is ignored).
void ReleaseDataLock(int lockFd);

// True while this process (or the process it was forked from) holds the lock through a DataLock.
bool HoldsDataLock();

// Holds the lock for a scope. A run without root rights (a command line of another user) can
// neither open the lock nor change root's data, and goes on without it. Only locks: what a run
// that holds it does first is the run's (zekrestart.h: RecoverCutOffRun).
class DataLock {
public:
    DataLock();
    ~DataLock();
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
    // False when the run was refused (the text is written).
    bool Held() const { return fd_ != -1; }

private:
    int fd_;
};
