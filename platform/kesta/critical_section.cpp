// The process's one critical section: a recursive mutex.
#include <pthread.h>

#include "kesta_internal.h"

namespace {

pthread_mutex_t criticalSection = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

}  // namespace

u32 osTaskEnterCritSec(void) {
    if (pthread_mutex_lock(&criticalSection) != 0) {
        return KESTA_ERR_GENERAL;
    }
    return RESULT_SUCCESS;
}

u32 osTaskExitCritSec(void) {
    // A recursive mutex refuses (EPERM) an unlock by a thread that does not hold it.
    if (pthread_mutex_unlock(&criticalSection) != 0) {
        return KESTA_ERR_NOT_OWNER;
    }
    return RESULT_SUCCESS;
}
