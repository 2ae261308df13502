// A link-core task that stops cooperatively: the stopper raises the task's flag, wakes the task
// where it waits, then has the OS table end it, which waits a bounded time for the routine to
// return and joins it.
#ifndef ULKA_TASK_H
#define ULKA_TASK_H

#include <atomic>

#include "link/platform_tables.h"

typedef void (*T_UlkaTaskBody)(void *arg);

// Where a task is in its life. A start or a stop claims the task first, so two threads never
// start it twice or destroy its handle twice.
enum {
    ULKA_TASK_IDLE = 0,
    ULKA_TASK_STARTING,
    ULKA_TASK_RUNNING,
    ULKA_TASK_STOPPING,
};

typedef struct {
    T_UlkaTaskHandle handle;
    T_UlkaTaskBody body;
    void *arg;
    std::atomic<bool> stop;
    std::atomic<int> state;
} T_UlkaTask;

// ULKA_STAT_ERR when the task is not idle.
E_UlkaStat UlkaTask_Start(T_UlkaTask *task, T_UlkaTaskBody body, void *arg, uint32_t stackSize);
// wake, when given, is called between raising the flag and the join, to end the task's own
// waits. A task that does not return in time stays running, so the stop may be tried again.
// A stop that finds another start or stop under way leaves the task to it and answers OK.
E_UlkaStat UlkaTask_Stop(T_UlkaTask *task, void (*wake)(void *), void *wakeArg);
bool UlkaTask_IsRunning(const T_UlkaTask *task);
bool UlkaTask_ShouldStop(const T_UlkaTask *task);
// True on the thread of this task.
bool UlkaTask_IsCurrent(const T_UlkaTask *task);

#endif  // ULKA_TASK_H
