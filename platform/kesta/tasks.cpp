// Scheduling policy and priority of the calling thread.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kesta_internal.h"

namespace {

// The priority asked for by osSetTaskPriority, used when real-time scheduling is set later;
// SCHED_FIFO needs at least 1. Per thread, as the operations act on the calling thread.
thread_local int wantedPriority = 1;

// Set once the refusal was reported, so that a thread asking every tick is reported once.
std::atomic<bool> policyRefusalReported{false};
std::atomic<bool> priorityRefusalReported{false};

void reportOnce(std::atomic<bool>& reported, const char* what, int err) {
    if (!reported.exchange(true)) {
        // Under the program's own name: the reader knows the program, not this layer.
        fprintf(stderr, "%s: %s not granted (%s); going on with normal scheduling\n",
                program_invocation_short_name, what, strerror(err));
    }
}

bool isRealtime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// The highest priority of a real-time policy; asked of the system once, since the player asks for
// its priority at every tick.
int maxPriority(int policy) {
    static const int fifoMax = sched_get_priority_max(SCHED_FIFO);
    static const int rrMax = sched_get_priority_max(SCHED_RR);
    return policy == SCHED_RR ? rrMax : fifoMax;
}

}  // namespace

u32 osSetTaskPolicy(u32 task, u32 policy) {
    if (task != KESTA_TASK_SELF || (policy != KESTA_POLICY_NORMAL && policy != KESTA_POLICY_FIFO)) {
        return RESULT_INVALID_PARAMETER;
    }
    int current = 0;
    sched_param param;
    if (pthread_getschedparam(pthread_self(), &current, &param) != 0) {
        return KESTA_ERR_GENERAL;
    }
    if (policy == KESTA_POLICY_NORMAL) {
        if (current == SCHED_OTHER) {
            return RESULT_SUCCESS;
        }
        param.sched_priority = 0;
        return kesta::resultFromErrno(pthread_setschedparam(pthread_self(), SCHED_OTHER, &param));
    }
    if (current == SCHED_FIFO) {
        return RESULT_SUCCESS;  // the player asks again at every tick
    }
    param.sched_priority = std::min(wantedPriority, maxPriority(SCHED_FIFO));
    int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc == EPERM) {
        reportOnce(policyRefusalReported, "real-time scheduling", rc);
        return RESULT_SUCCESS;
    }
    return kesta::resultFromErrno(rc);
}

u32 osGetTaskPolicy(u32 task, u32* outPolicy) {
    if (task != KESTA_TASK_SELF || outPolicy == nullptr) {
        return RESULT_INVALID_PARAMETER;
    }
    int current = 0;
    sched_param param;
    if (pthread_getschedparam(pthread_self(), &current, &param) != 0) {
        return KESTA_ERR_GENERAL;
    }
    *outPolicy = current == SCHED_FIFO ? u32{KESTA_POLICY_FIFO} : u32{KESTA_POLICY_NORMAL};
    return RESULT_SUCCESS;
}

u32 osSetTaskPriority(u32 task, u32 priority) {
    if (task != KESTA_TASK_SELF || priority < KESTA_PRIORITY_MIN || priority > KESTA_PRIORITY_MAX) {
        return RESULT_INVALID_PARAMETER;
    }
    wantedPriority = static_cast<int>(priority);
    int current = 0;
    sched_param param;
    if (pthread_getschedparam(pthread_self(), &current, &param) != 0) {
        return KESTA_ERR_GENERAL;
    }
    if (!isRealtime(current)) {
        return RESULT_SUCCESS;  // a priority only counts under real-time scheduling
    }
    int wanted = std::min(wantedPriority, maxPriority(current));
    if (param.sched_priority == wanted) {
        return RESULT_SUCCESS;
    }
    param.sched_priority = wanted;
    int rc = pthread_setschedparam(pthread_self(), current, &param);
    if (rc == EPERM) {
        reportOnce(priorityRefusalReported, "real-time priority", rc);
        return RESULT_SUCCESS;
    }
    return kesta::resultFromErrno(rc);
}
