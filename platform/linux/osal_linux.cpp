/*
 * Implements the task, mutex, semaphore, time and memory services of the link core on POSIX
 * threads. Handles are pointers to heap records that the create functions allocate and the destroy
 * functions release. Timed waits turn a duration into an absolute deadline on the monotonic clock,
 * so changes of the wall clock and repeated wake-ups do not alter their length. Tasks are stopped
 * by request: destroying one sets a flag and wakes its sleep, and the routine has to return by
 * itself.
 */
#include "platform/linux/internal/osal_linux.h"

#include <errno.h>
#include <pthread.h>
#include <limits.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr uint64_t kNsPerMs = 1000000u;
constexpr uint64_t kNsPerSec = 1000000000u;

// The record is freed either by the thread that destroys the task, after joining it, or by the
// task itself if it asked for its own destruction. A routine that merely returns leaves its record
// waiting for UlkaLinux_TaskDestroy().
struct LinuxTask {
    pthread_t thread;
    T_UlkaTaskFunc func;
    void *arg;
    // Atomic because UlkaLinux_TaskStopRequested() reads it without taking the lock.
    std::atomic<bool> stopRequested{false};
    // Guard finished and detached; the condition wakes both the destroyer and a sleeping task.
    pthread_mutex_t lock;
    pthread_cond_t cond;  // on CLOCK_MONOTONIC
    bool finished = false;
    bool detached = false;
};

struct LinuxSemaphore {
    pthread_mutex_t lock;  // guards count and waiters
    pthread_cond_t cond;   // on CLOCK_MONOTONIC
    uint32_t count;
    // Threads currently inside a wait call; UlkaLinux_SemaphoreDestroy() refuses while this is not
    // zero.
    uint32_t waiters;
};

// Lets sleep and stop checks find their own record without a handle. It is null in threads that
// were not started by UlkaLinux_TaskCreate(), such as the main thread.
thread_local LinuxTask *t_currentTask = nullptr;

timespec MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// A condition variable measures deadlines on the realtime clock by default, which would not fit
// the monotonic deadlines computed here. The attribute object is no longer needed once the
// condition exists.
bool InitMonotonicCond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// Requires that lock and condition were both initialised, so the early failures in
// UlkaLinux_TaskCreate() undo their steps by hand instead.
void FreeTask(LinuxTask *task) {
    pthread_cond_destroy(&task->cond);
    pthread_mutex_destroy(&task->lock);
    delete task;
}

void *TaskEntry(void *arg) {
    LinuxTask *task = static_cast<LinuxTask *>(arg);
    t_currentTask = task;
    task->func(task->arg);
    t_currentTask = nullptr;

    pthread_mutex_lock(&task->lock);
    // Setting the flag under the lock means a destroyer either sees it before waiting or is
    // already waiting when the broadcast comes. detached is copied here because the record is not
    // to be read after the unlock.
    task->finished = true;
    bool detached = task->detached;
    pthread_cond_broadcast(&task->cond);
    pthread_mutex_unlock(&task->lock);
    // Once unlocked the record belongs to the destroyer, unless the task destroyed itself.
    if (detached) {
        FreeTask(task);
    }
    return nullptr;
}

}  // namespace

// Fractions of a millisecond are cut off: 5 s and 250999999 ns give 5250. The 32-bit result wraps
// to 0 after about 49.7 days, so intervals should be taken by unsigned subtraction.
uint32_t UlkaLinux_MsFromTimespec(const struct timespec *t) {
    uint64_t ms = static_cast<uint64_t>(t->tv_sec) * 1000u + static_cast<uint64_t>(t->tv_nsec) / kNsPerMs;
    return static_cast<uint32_t>(ms);
}

// The nanosecond part must stay below one second, or the timed waits reject the deadline with
// EINVAL and their loops, which look for ETIMEDOUT, would spin. From 10 s and 900000000 ns, a wait
// of 1250 ms sums to 1150000000 ns, which carries one second and gives 12 s and 150000000 ns.
struct timespec UlkaLinux_DeadlineAfterMs(const struct timespec *now, uint32_t waitTimeMs) {
    uint64_t nsec = static_cast<uint64_t>(now->tv_nsec) + static_cast<uint64_t>(waitTimeMs % 1000u) * kNsPerMs;
    timespec deadline{};
    deadline.tv_sec = now->tv_sec + static_cast<time_t>(waitTimeMs / 1000u) + static_cast<time_t>(nsec / kNsPerSec);
    deadline.tv_nsec = static_cast<long>(nsec % kNsPerSec);
    return deadline;
}

uint64_t UlkaLinux_MonotonicMs(void) {
    timespec now = MonotonicNow();
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / kNsPerMs;
}

// Long-running routines have to poll this to notice a stop. The acquire load pairs with the
// release store in UlkaLinux_TaskDestroy(), and the answer is false outside a task.
bool UlkaLinux_TaskStopRequested(void) {
    return t_currentTask != nullptr && t_currentTask->stopRequested.load(std::memory_order_acquire);
}

E_UlkaStat UlkaLinux_TaskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg) {
    // The link core asks for 1024-byte stacks, far below what a thread needs here: the
    // requested size is ignored and every task gets the default stack.
    (void)stackSize;
    if (task == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    *task = nullptr;
    if (taskFunc == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }

    LinuxTask *rec = new (std::nothrow) LinuxTask;
    if (rec == nullptr) {
        return ULKA_STAT_ERR;
    }
    rec->func = taskFunc;
    rec->arg = arg;
    if (pthread_mutex_init(&rec->lock, nullptr) != 0) {
        delete rec;
        return ULKA_STAT_ERR;
    }
    if (!InitMonotonicCond(&rec->cond)) {
        pthread_mutex_destroy(&rec->lock);
        delete rec;
        return ULKA_STAT_ERR;
    }
    // The handle is in place before the routine runs, so a routine may read it.
    *task = rec;
    // The record must be complete before this call, since the new thread may run, and even finish,
    // before pthread_create() returns.
    if (pthread_create(&rec->thread, nullptr, TaskEntry, rec) != 0) {
        *task = nullptr;
        FreeTask(rec);
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_TaskDestroy(T_UlkaTaskHandle task) {
    if (task == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    LinuxTask *rec = static_cast<LinuxTask *>(task);
    // The flag is set before the broadcast below. A sleeper checks it while holding the lock, so
    // it either sees the flag or is already waiting when the broadcast arrives.
    rec->stopRequested.store(true, std::memory_order_release);

    if (rec == t_currentTask) {
        // A task cannot join itself: it ends when its routine returns and frees its own record.
        pthread_mutex_lock(&rec->lock);
        // The routine carries on after this call, but its later sleeps return at once because the
        // stop flag is set.
        rec->detached = true;
        pthread_mutex_unlock(&rec->lock);
        // pthread_self() does not depend on rec->thread, which the creating thread may not have
        // stored yet.
        pthread_detach(pthread_self());
        return ULKA_STAT_OK;
    }

    timespec now = MonotonicNow();
    timespec deadline = UlkaLinux_DeadlineAfterMs(&now, ULKA_LINUX_TASK_STOP_WAIT_MS);
    pthread_mutex_lock(&rec->lock);
    pthread_cond_broadcast(&rec->cond);
    int rc = 0;
    // Wake-ups without a finished task go back to waiting, and the fixed deadline keeps them from
    // extending the total time.
    while (!rec->finished && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&rec->cond, &rec->lock, &deadline);
    }
    bool finished = rec->finished;
    pthread_mutex_unlock(&rec->lock);
    if (!finished) {
        // Nothing is freed, as the thread still uses the record. The handle stays valid with the
        // stop request in place, so a later call can complete the destruction.
        return ULKA_STAT_ERR_TIMEOUT;
    }
    // The task has already announced its end, so the join waits only for the last steps of the
    // thread before its record is freed.
    pthread_join(rec->thread, nullptr);
    FreeTask(rec);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_TaskSleepMs(uint32_t timeMs) {
    timespec now = MonotonicNow();
    timespec deadline = UlkaLinux_DeadlineAfterMs(&now, timeMs);
    LinuxTask *task = t_currentTask;
    if (task == nullptr) {
        // With an absolute deadline, a sleep interrupted by a signal can be restarted without
        // lengthening it.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return ULKA_STAT_OK;
    }
    // A task sleeps on its own condition so that its destruction can cut the sleep short.
    pthread_mutex_lock(&task->lock);
    int rc = 0;
    // A stop request ends this sleep early and makes later ones return immediately, still with the
    // OK status; the routine must ask UlkaLinux_TaskStopRequested() to know the difference.
    while (rc != ETIMEDOUT && !task->stopRequested.load(std::memory_order_acquire)) {
        rc = pthread_cond_timedwait(&task->cond, &task->lock, &deadline);
    }
    pthread_mutex_unlock(&task->lock);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_MutexCreate(T_UlkaMutexHandle *mutex) {
    if (mutex == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    *mutex = nullptr;
    pthread_mutex_t *m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) {
        return ULKA_STAT_ERR;
    }
    // Default attributes: not recursive, a second lock by the owner blocks.
    if (pthread_mutex_init(m, nullptr) != 0) {
        delete m;
        return ULKA_STAT_ERR;
    }
    *mutex = m;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_MutexDestroy(T_UlkaMutexHandle mutex) {
    if (mutex == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(mutex);
    // When the system refuses, for instance with EBUSY for a locked mutex, the memory is kept and
    // the handle remains valid.
    if (pthread_mutex_destroy(m) != 0) {
        return ULKA_STAT_ERR;
    }
    delete m;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_MutexLock(T_UlkaMutexHandle mutex) {
    if (mutex == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}

E_UlkaStat UlkaLinux_MutexUnlock(T_UlkaMutexHandle mutex) {
    if (mutex == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}

E_UlkaStat UlkaLinux_SemaphoreCreate(T_UlkaSemHandle *semaphore, uint32_t initValue) {
    if (semaphore == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    *semaphore = nullptr;
    // The same ceiling as a POSIX semaphore.
    if (initValue > static_cast<uint32_t>(SEM_VALUE_MAX)) {
        return ULKA_STAT_ERR;
    }
    LinuxSemaphore *sem = new (std::nothrow) LinuxSemaphore;
    if (sem == nullptr) {
        return ULKA_STAT_ERR;
    }
    sem->count = initValue;
    sem->waiters = 0;
    if (pthread_mutex_init(&sem->lock, nullptr) != 0) {
        delete sem;
        return ULKA_STAT_ERR;
    }
    if (!InitMonotonicCond(&sem->cond)) {
        pthread_mutex_destroy(&sem->lock);
        delete sem;
        return ULKA_STAT_ERR;
    }
    *semaphore = sem;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_SemaphoreDestroy(T_UlkaSemHandle semaphore) {
    if (semaphore == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    LinuxSemaphore *sem = static_cast<LinuxSemaphore *>(semaphore);
    pthread_mutex_lock(&sem->lock);
    uint32_t waiters = sem->waiters;
    pthread_mutex_unlock(&sem->lock);
    // Tearing the condition down under a waiter would leave it blocked on freed memory.
    if (waiters != 0) {
        return ULKA_STAT_ERR;
    }
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->lock);
    delete sem;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_SemaphoreWait(T_UlkaSemHandle semaphore) {
    if (semaphore == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    LinuxSemaphore *sem = static_cast<LinuxSemaphore *>(semaphore);
    pthread_mutex_lock(&sem->lock);
    // The wait below releases the lock, so the thread must be counted beforehand for a destroyer
    // to notice it.
    ++sem->waiters;
    // The count is tested again after each wake-up, because wake-ups can be spurious and another
    // thread may have taken the count first.
    while (sem->count == 0) {
        pthread_cond_wait(&sem->cond, &sem->lock);
    }
    --sem->count;
    --sem->waiters;
    pthread_mutex_unlock(&sem->lock);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_SemaphoreTimedWait(T_UlkaSemHandle semaphore, uint32_t waitTimeMs) {
    if (semaphore == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    LinuxSemaphore *sem = static_cast<LinuxSemaphore *>(semaphore);
    timespec now = MonotonicNow();
    timespec deadline = UlkaLinux_DeadlineAfterMs(&now, waitTimeMs);
    pthread_mutex_lock(&sem->lock);
    ++sem->waiters;
    int rc = 0;
    // With a wait time of 0 this acts as a try: an available count is taken without waiting, and
    // otherwise the wait expires at once.
    while (sem->count == 0 && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&sem->cond, &sem->lock, &deadline);
    }
    // The count decides, not rc, so a post that arrives just as the deadline passes is still
    // taken.
    bool taken = sem->count > 0;
    if (taken) {
        --sem->count;
    }
    --sem->waiters;
    pthread_mutex_unlock(&sem->lock);
    // Expiry is not told apart from other failures.
    return taken ? ULKA_STAT_OK : ULKA_STAT_ERR;
}

E_UlkaStat UlkaLinux_SemaphorePost(T_UlkaSemHandle semaphore) {
    if (semaphore == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    LinuxSemaphore *sem = static_cast<LinuxSemaphore *>(semaphore);
    pthread_mutex_lock(&sem->lock);
    if (sem->count >= static_cast<uint32_t>(SEM_VALUE_MAX)) {
        pthread_mutex_unlock(&sem->lock);
        return ULKA_STAT_ERR;
    }
    ++sem->count;
    // One post makes one count available, so waking a single waiter is enough.
    pthread_cond_signal(&sem->cond);
    pthread_mutex_unlock(&sem->lock);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_GetTimeMs(uint32_t *ms) {
    if (ms == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    timespec now{};
    // On failure the caller's value is left untouched.
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return ULKA_STAT_ERR;
    }
    *ms = UlkaLinux_MsFromTimespec(&now);
    return ULKA_STAT_OK;
}

// Memory from here goes back through UlkaLinux_Free(), which accepts null. For size 0 the C
// library may return either null or a pointer that must still be freed.
void *UlkaLinux_Malloc(uint32_t size) { return std::malloc(size); }

void UlkaLinux_Free(void *ptr) { std::free(ptr); }
