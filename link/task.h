// A link-core task that stops cooperatively: the stopper raises a flag, wakes the task where
// it waits, waits a bounded time for the routine to return and then has the OS table join it.
#ifndef ULKA_TASK_H
#define ULKA_TASK_H

#include <atomic>

#include "platform_tables.h"

typedef void (*T_UlkaTaskBody)(void *arg);

typedef struct {
    T_UlkaTaskHandle handle;
    T_UlkaSemHandle done;   // posted once the body has returned
    T_UlkaTaskBody body;
    void *arg;
    std::atomic<bool> stop;
    bool running;           // owned by the thread that starts and stops the task
} T_UlkaTask;

// How long a stop waits for the body to return before the OS table joins the thread anyway.
#define ULKA_TASK_STOP_WAIT_MS 5000u

E_UlkaStat UlkaTask_Start(T_UlkaTask *task, T_UlkaTaskBody body, void *arg, uint32_t stackSize);
// The caller wakes the task's own waits between raising the flag and the join: pass them in wake.
E_UlkaStat UlkaTask_Stop(T_UlkaTask *task, void (*wake)(void *), void *wakeArg);
bool UlkaTask_ShouldStop(const T_UlkaTask *task);

#endif  // ULKA_TASK_H
