// The OS table on Linux: POSIX threads, mutexes, counting semaphores and the millisecond clock.
//
// Time: the millisecond clock and every timed wait run on CLOCK_MONOTONIC, so setting the
// system time (boards without a battery-backed clock step theirs at boot) moves no deadline.
//
// Stopping a task: tasks are never cancelled, since a cancelled thread may die inside a send or
// with a lock held. UlkaLinux_TaskDestroy instead
//   1. raises the task's stop flag,
//   2. wakes the task if it sleeps in UlkaLinux_TaskSleepMs (that sleep returns early once the
//      flag is up); a task blocked in UlkaLinux_USBBulkReadData notices the flag within one
//      read slice and gets ULKA_STAT_ERR_TIMEOUT,
//   3. waits up to ULKA_LINUX_TASK_STOP_WAIT_MS for the routine to return, then joins it.
// A routine honours a stop by returning. It learns of it either from a flag of its own that the
// owner sets before destroying the task, or from UlkaLinux_TaskStopRequested(). Its other waits
// should be bounded so that it notices within the stop wait. When the routine does not return in
// time, UlkaLinux_TaskDestroy answers ULKA_STAT_ERR_TIMEOUT and the handle stays valid, so the
// owner may try again; nothing of the task is released then.
#ifndef ULKA_OSAL_LINUX_H
#define ULKA_OSAL_LINUX_H

#include <time.h>

#include "link/platform_tables.h"

// How long a task destruction waits for the routine to return.
#define ULKA_LINUX_TASK_STOP_WAIT_MS 5000u

E_UlkaStat UlkaLinux_TaskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg);
E_UlkaStat UlkaLinux_TaskDestroy(T_UlkaTaskHandle task);
E_UlkaStat UlkaLinux_TaskSleepMs(uint32_t timeMs);
E_UlkaStat UlkaLinux_MutexCreate(T_UlkaMutexHandle *mutex);
E_UlkaStat UlkaLinux_MutexDestroy(T_UlkaMutexHandle mutex);
E_UlkaStat UlkaLinux_MutexLock(T_UlkaMutexHandle mutex);
E_UlkaStat UlkaLinux_MutexUnlock(T_UlkaMutexHandle mutex);
E_UlkaStat UlkaLinux_SemaphoreCreate(T_UlkaSemHandle *semaphore, uint32_t initValue);
E_UlkaStat UlkaLinux_SemaphoreDestroy(T_UlkaSemHandle semaphore);
E_UlkaStat UlkaLinux_SemaphoreWait(T_UlkaSemHandle semaphore);
E_UlkaStat UlkaLinux_SemaphoreTimedWait(T_UlkaSemHandle semaphore, uint32_t waitTimeMs);
E_UlkaStat UlkaLinux_SemaphorePost(T_UlkaSemHandle semaphore);
E_UlkaStat UlkaLinux_GetTimeMs(uint32_t *ms);
void *UlkaLinux_Malloc(uint32_t size);
void UlkaLinux_Free(void *ptr);

// True on a task thread whose destruction has been requested; false on any other thread.
bool UlkaLinux_TaskStopRequested(void);

// The monotonic clock in whole milliseconds, not truncated.
uint64_t UlkaLinux_MonotonicMs(void);

// Clock arithmetic behind the operations above.
// The 32-bit millisecond value of a clock reading: it wraps after 2^32 ms (about 49.7 days).
uint32_t UlkaLinux_MsFromTimespec(const struct timespec *t);
// The absolute deadline waitTimeMs after now.
struct timespec UlkaLinux_DeadlineAfterMs(const struct timespec *now, uint32_t waitTimeMs);

#endif  // ULKA_OSAL_LINUX_H
