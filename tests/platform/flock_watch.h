// Watches the flock calls of the test process, so that a test can see whether an operation could
// have waited for a lock held elsewhere, without timing it.
#pragma once

struct FlockCalls {
    int tries;     // calls that asked for a lock (shared or exclusive)
    int blocking;  // of them, those without LOCK_NB: they wait while another holds the lock
};

// Starts counting afresh.
void FlockWatchReset();
// The calls since the last reset.
FlockCalls FlockWatchCalls();
