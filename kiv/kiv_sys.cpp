/*
 * Forwards the stack's system calls to the link core, casting its handles to and from integers and
 * folding its status codes into KIV results. Out parameters for new handles are written on success
 * alone, and failures are logged here, apart from queue timeouts and not-ready answers, which go
 * back silently. Two parts add behaviour: a new task is started through a trampoline that puts it
 * on its creator's stack, and timed semaphore waits share process-wide counters that thin out
 * their log line.
 */
#include "kiv/kiv_sys.h"

#include <atomic>
#include <new>

#include "kiv/internal/kiv_stack.h"
#include "link/internal/msg_queue.h"
#include "link/platform_tables.h"

// Must stay a string literal: the log macros paste it to the format at compile time.
#define TAG "KIV_OSAL:"

namespace {

// What a task of the stack starts with: its routine and the stack it belongs to.
struct TaskStart {
    kiv_task_routine_t routine;
    void *arg;
    // Borrowed, not owned: the stack has to outlive the tasks started on it.
    kiv_stack *stack;
};

void *TaskTrampoline(void *param) {
    TaskStart start = *static_cast<TaskStart *>(param);
    // The start block is copied and freed before the routine runs, so a long-lived task does not
    // hold it.
    delete static_cast<TaskStart *>(param);
    // The current stack is thread-local, so without this step the routine would see the default
    // instance instead of its creator's.
    kiv_stack_enter(start.stack);
    return start.routine(start.arg);
}

std::atomic<uint32_t> s_semaTimeoutLastLog{0};
std::atomic<uint32_t> s_semaTimeoutSuppressed{0};
// Tells "never logged" from a stamp of 0, so the first timeout is written even when the clock
// still reads under 1000 ms.
std::atomic<bool> s_semaTimeoutLogged{false};

void LogSemaTimeout() {
    uint32_t now = 0;
    if (UlkaOsal_GetTimeMs(&now) != ULKA_STAT_OK) {
        return;
    }
    uint32_t last = s_semaTimeoutLastLog.load();
    // Unsigned subtraction survives the clock's wrap: with last 0xFFFFFF00 and now 0x100 the
    // difference is 512, still inside the second.
    if (s_semaTimeoutLogged.load() && now - last < 1000u) {
        s_semaTimeoutSuppressed.fetch_add(1);
        return;
    }
    // Once a line has been written, threads that get here together race to move the stamp; a loser
    // adds itself to the count instead of writing a second line.
    if (!s_semaTimeoutLastLog.compare_exchange_strong(last, now) && s_semaTimeoutLogged.load()) {
        s_semaTimeoutSuppressed.fetch_add(1);
        return;
    }
    s_semaTimeoutLogged.store(true);
    // Reads and clears in one step, so a timeout counted meanwhile goes to the next line. After a
    // line at 0 ms, five timeouts by 500 ms and another at 1200 ms, the new line reports 5 more.
    uint32_t more = s_semaTimeoutSuppressed.exchange(0);
    if (more == 0) {
        KIV_LOG_E(TAG, "ulka sema timed wait failed");
    } else {
        KIV_LOG_E(TAG, "ulka sema timed wait failed (%u more since the last line)", more);
    }
}

}  // namespace

int32_t kiv_osal_task_create(const char *name, kiv_task_routine_t routine, void *arg, uint16_t stackSize,
                             kiv_task_t *task) {
    (void)name;
    if (task == nullptr || routine == nullptr) {
        KIV_LOG_E(TAG, "ulka task create failed");
        return KIV_RET_FAILED;
    }
    // The creator's stack is captured here, on the calling thread; inside the new task it could no
    // longer be looked up.
    TaskStart *start = new (std::nothrow) TaskStart{routine, arg, kiv_stack_current()};
    if (start == nullptr) {
        KIV_LOG_E(TAG, "ulka task create failed");
        return KIV_RET_FAILED;
    }
    T_UlkaTaskHandle handle = nullptr;
    if (UlkaOsal_TaskCreate(&handle, TaskTrampoline, stackSize, start) != ULKA_STAT_OK) {
        // The trampoline frees the block once the task runs; when creation fails it never will, so
        // it is freed here. After a success the block must not be touched.
        delete start;
        KIV_LOG_E(TAG, "ulka task create failed");
        return KIV_RET_FAILED;
    }
    *task = reinterpret_cast<kiv_task_t>(handle);
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_task_join(kiv_task_t task) {
    (void)task;
    return KIV_RET_FAILED;
}

int32_t kiv_osal_task_destroy(kiv_task_t task) {
    if (UlkaOsal_TaskDestroy(reinterpret_cast<T_UlkaTaskHandle>(task)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka task destroy failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_msgq_create(const char *name, uint32_t size, kiv_msgq_t *msgq) {
    // Checked before creating, so no queue is left without a holder.
    if (msgq == nullptr) {
        KIV_LOG_E(TAG, "ulka msgq create failed");
        return KIV_RET_FAILED;
    }
    T_MsgqConfig config = {name, size};
    T_Msgq *q = nullptr;
    if (UlkaMsgq_Create(&config, &q) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka msgq create failed");
        return KIV_RET_FAILED;
    }
    *msgq = reinterpret_cast<kiv_msgq_t>(q);
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_msgq_destroy(kiv_msgq_t msgq) {
    if (UlkaMsgq_Destroy(reinterpret_cast<T_Msgq *>(msgq)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka msgq destroy failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_msgq_send(kiv_msgq_t msgq, const void *data, uint32_t length, uint32_t waitMs) {
    E_UlkaStat stat = UlkaMsgq_Send(reinterpret_cast<T_Msgq *>(msgq), static_cast<const uint8_t *>(data), length,
                                    waitMs);
    if (stat == ULKA_STAT_OK) {
        return KIV_RET_SUCCESS;
    }
    // An expected outcome when the caller limits its wait, so it is returned without a log line.
    if (stat == ULKA_STAT_ERR_TIMEOUT) {
        return KIV_RET_TIMEOUT;
    }
    KIV_LOG_E(TAG, "ulka msgq send failed");
    return KIV_RET_FAILED;
}

int32_t kiv_osal_msgq_recv(kiv_msgq_t msgq, void *buffer, uint32_t *length, uint32_t waitMs) {
    E_UlkaStat stat = UlkaMsgq_Recv(reinterpret_cast<T_Msgq *>(msgq), static_cast<uint8_t *>(buffer), length, waitMs);
    if (stat == ULKA_STAT_OK) {
        return KIV_RET_SUCCESS;
    }
    if (stat == ULKA_STAT_ERR_TIMEOUT) {
        return KIV_RET_TIMEOUT;
    }
    // Kept apart from a timeout for callers that care; the reliable write treats either as no
    // answer yet.
    if (stat == ULKA_STAT_NOT_READY) {
        return KIV_RET_NOT_READY;
    }
    KIV_LOG_E(TAG, "ulka msgq recv failed");
    return KIV_RET_FAILED;
}

int32_t kiv_osal_msgq_get_count(kiv_msgq_t msgq, uint32_t *count) {
    if (UlkaMsgq_GetCount(reinterpret_cast<T_Msgq *>(msgq), count) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka msgq get count failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_msleep(uint32_t ms) {
    if (UlkaOsal_TaskSleepMs(ms) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka msleep failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

// The 32-bit count wraps after about 49.7 days, so compare times by unsigned difference, not by
// order.
int32_t kiv_osal_get_time_ms(uint32_t *ms) {
    if (UlkaOsal_GetTimeMs(ms) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka get time ms failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_sema_create(kiv_sema_t *sema, uint32_t initCount) {
    T_UlkaSemHandle handle = nullptr;
    // The null test comes first and short-circuits, so no semaphore is created that could not be
    // handed back; the mutex version does the same.
    if (sema == nullptr || UlkaOsal_SemaphoreCreate(&handle, initCount) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka sema create failed");
        return KIV_RET_FAILED;
    }
    *sema = reinterpret_cast<kiv_sema_t>(handle);
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_sema_destroy(kiv_sema_t sema) {
    if (UlkaOsal_SemaphoreDestroy(reinterpret_cast<T_UlkaSemHandle>(sema)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka sema destroy failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_sema_wait(kiv_sema_t sema, uint32_t waitMs) {
    T_UlkaSemHandle handle = reinterpret_cast<T_UlkaSemHandle>(sema);
    // The largest value means no limit and takes the untimed call; passed on as a number it would
    // be a wait of about 49.7 days. A failure here is a real error, logged each time.
    if (waitMs == KIV_WAIT_FOREVER) {
        if (UlkaOsal_SemaphoreWait(handle) != ULKA_STAT_OK) {
            KIV_LOG_E(TAG, "ulka sema timed wait failed");
            return KIV_RET_FAILED;
        }
        return KIV_RET_SUCCESS;
    }
    // Any status but OK counts as a timeout here. A wait of 0 also comes this way, so polling
    // loops reach the thinned log rather than writing a line per pass.
    if (UlkaOsal_SemaphoreTimedWait(handle, waitMs) != ULKA_STAT_OK) {
        LogSemaTimeout();
        return KIV_RET_TIMEOUT;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_sema_post(kiv_sema_t sema) {
    if (UlkaOsal_SemaphorePost(reinterpret_cast<T_UlkaSemHandle>(sema)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka sema post failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_mutex_create(kiv_mutex_t *mutex) {
    T_UlkaMutexHandle handle = nullptr;
    if (mutex == nullptr || UlkaOsal_MutexCreate(&handle) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka mutex create failed");
        return KIV_RET_FAILED;
    }
    *mutex = reinterpret_cast<kiv_mutex_t>(handle);
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_mutex_lock(kiv_mutex_t mutex) {
    if (UlkaOsal_MutexLock(reinterpret_cast<T_UlkaMutexHandle>(mutex)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka mutex lock failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_mutex_unlock(kiv_mutex_t mutex) {
    if (UlkaOsal_MutexUnlock(reinterpret_cast<T_UlkaMutexHandle>(mutex)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka mutex unlock failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

int32_t kiv_osal_mutex_destroy(kiv_mutex_t mutex) {
    if (UlkaOsal_MutexDestroy(reinterpret_cast<T_UlkaMutexHandle>(mutex)) != ULKA_STAT_OK) {
        KIV_LOG_E(TAG, "ulka mutex destroy failed");
        return KIV_RET_FAILED;
    }
    return KIV_RET_SUCCESS;
}

// Blocks from here go back through kiv_osal_free, not delete or free, since the link core's
// allocator hands them out.
void *kiv_osal_malloc(uint32_t size) { return UlkaOsal_Malloc(size); }

void kiv_osal_free(void *block) { UlkaOsal_Free(block); }
