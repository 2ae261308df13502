/*
 * Runs a body on an OS task and stops it cooperatively. An atomic state goes from idle through
 * starting, running and stopping back to idle, and compare-exchange lets one caller at a time make
 * a start or stop. The body has to poll UlkaTask_ShouldStop and return.
 */
#include "link/internal/task.h"

static thread_local const T_UlkaTask *t_current = nullptr;

static void *UlkaTask_Trampoline(void *arg) {
    T_UlkaTask *task = static_cast<T_UlkaTask *>(arg);
    t_current = task;
    task->body(task->arg);
    t_current = nullptr;
    return nullptr;
}

E_UlkaStat UlkaTask_Start(T_UlkaTask *task, T_UlkaTaskBody body, void *arg, uint32_t stackSize) {
    if (task == nullptr || body == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    int idle = ULKA_TASK_IDLE;
    if (!task->state.compare_exchange_strong(idle, ULKA_TASK_STARTING)) {
        return ULKA_STAT_ERR;
    }
    task->body = body;
    task->arg = arg;
    // Cleared before the thread exists, so the body cannot see the previous run's stop.
    task->stop.store(false);
    E_UlkaStat stat = UlkaOsal_TaskCreate(&task->handle, UlkaTask_Trampoline, stackSize, task);
    task->state.store(stat == ULKA_STAT_OK ? ULKA_TASK_RUNNING : ULKA_TASK_IDLE);
    return stat;
}

E_UlkaStat UlkaTask_Stop(T_UlkaTask *task, void (*wake)(void *), void *wakeArg) {
    if (task == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    int running = ULKA_TASK_RUNNING;
    // A task that is not running, or is being stopped elsewhere, gives OK without waiting.
    if (!task->state.compare_exchange_strong(running, ULKA_TASK_STOPPING)) {
        return ULKA_STAT_OK;
    }
    // Raised before the wake, or the body could wake, see no stop and wait again.
    task->stop.store(true);
    if (wake != nullptr) {
        wake(wakeArg);
    }
    E_UlkaStat stat = UlkaOsal_TaskDestroy(task->handle);
    task->state.store(stat == ULKA_STAT_OK ? ULKA_TASK_IDLE : ULKA_TASK_RUNNING);
    return stat;
}

bool UlkaTask_IsRunning(const T_UlkaTask *task) { return task->state.load() != ULKA_TASK_IDLE; }

bool UlkaTask_ShouldStop(const T_UlkaTask *task) { return task->stop.load(std::memory_order_acquire); }

bool UlkaTask_IsCurrent(const T_UlkaTask *task) { return task != nullptr && t_current == task; }
