/*
 * Runs a background task that calls the work list about once a millisecond until it is stopped.
 * Init sets up the list on the first start only and then starts the task; DeInit stops the task
 * and leaves the list, so Init can follow it again.
 */
#include "link/internal/root_task.h"

#include "link/logger.h"
#include "link/internal/task.h"

static const char *const kModule = "core";
static const uint32_t kRootTaskFreq = 1000;
static const uint32_t kRootTaskStackSize = 1024;

static struct {
    T_WorkList workList;
    bool workListReady;  // the list and its lock outlive a stop, so nodes may leave it later
    T_UlkaTask task;
} s_root;

static void UlkaCore_RootTask(void *arg) {
    (void)arg;
    while (!UlkaTask_ShouldStop(&s_root.task)) {
        // The sleep sets the pace; time spent in the work comes on top, so kRootTaskFreq is an
        // upper figure.
        UlkaOsal_TaskSleepMs(1);
        UlkaWork_CallWorkList(&s_root.workList);
    }
}

E_UlkaStat UlkaCore_RootTaskInit(void) {
    if (UlkaTask_IsRunning(&s_root.task)) {
        ULKA_LOG_ERROR(kModule, "core root task create error:%d", static_cast<int>(ULKA_STAT_ERR));
        return ULKA_STAT_ERR;
    }
    if (!s_root.workListReady) {
        E_UlkaStat stat = UlkaWork_Init(&s_root.workList);
        if (stat != ULKA_STAT_OK) {
            ULKA_LOG_ERROR(kModule, "ulka work list init error:%d", static_cast<int>(stat));
            return stat;
        }
        // Set only on success, so a failed list init is tried again by the next call.
        s_root.workListReady = true;
    }
    s_root.workList.name = "root_task_list";
    E_UlkaStat stat = UlkaTask_Start(&s_root.task, UlkaCore_RootTask, nullptr, kRootTaskStackSize);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "core root task create error:%d", static_cast<int>(stat));
        return stat;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaCore_RootTaskDeInit(void) { return UlkaTask_Stop(&s_root.task, nullptr, nullptr); }

// Never null, but the list is initialised only once Init has got that far.
T_WorkList *UlkaCore_GetWorkInstance(void) { return &s_root.workList; }

uint32_t UlkaCore_GetRootTaskFreq(void) { return kRootTaskFreq; }
