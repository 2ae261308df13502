/*
 * Runs a receive thread for each of two bulk channels, live view and advanced sensing, and keeps
 * both task objects in the shared s_tasks. Creating a task looks up its channel and starts a
 * thread that reads a packet, asks the command instance for the matching handler and calls it,
 * until the task is told to stop. Create and destroy both pass through a T_CmdEngineUse, so they
 * act only while the engine admits them. Separately, two registered callbacks start and end the
 * kiv stack, and registration has to come first.
 */
#include "link/internal/command_tasks.h"

#include <cstring>

#include "link/logger.h"
#include "link/internal/task.h"

static const char *const kModule = "command";

// Static storage starts out zeroed, so both kiv callbacks are null until UlkaCommand_RegKivStack
// stores them.
static struct {
    T_UlkaTask ulkaLiveViewThread;
    T_UlkaTask ulkaAdvancedSensingThread;
    T_KivStackOp kivInit;
    T_KivStackOp kivDeinit;
} s_tasks;

static void StopBigDataTask(T_UlkaTask *task) { UlkaTask_Stop(task, nullptr, nullptr); }

void UlkaCommand_StopBigDataTasks(void) {
    StopBigDataTask(&s_tasks.ulkaLiveViewThread);
    StopBigDataTask(&s_tasks.ulkaAdvancedSensingThread);
}

static void UlkaCommand_BigDataRecvTask(void *arg) {
    T_ChannelItem *ch = static_cast<T_ChannelItem *>(arg);
    // The loop has to poll the same task object that the thread was started on. Any channel other
    // than live view is taken to be advanced sensing.
    T_UlkaTask *self = ch->channelId == USB_BULK_LIVEVIEW_CHANNEL_ID ? &s_tasks.ulkaLiveViewThread
                                                                     : &s_tasks.ulkaAdvancedSensingThread;
    // One buffer serves every packet of this thread, so a handler that needs the payload after
    // returning must copy it.
    uint8_t *data = static_cast<uint8_t *>(UlkaOsal_Malloc(ch->bufLen));
    if (data == nullptr) {
        ULKA_LOG_ERROR(kModule, "big data buffer malloc error");
        return;
    }
    std::memset(data, 0, ch->bufLen);
    T_CmdHandle *handle = UlkaCommand_GetInstance();
    while (!UlkaTask_ShouldStop(self)) {
        T_CmdInfo info;
        std::memset(&info, 0, sizeof(info));
        E_UlkaStat stat = ch->Recv(ch, &info, data);
        // Statuses other than ULKA_STAT_ERR go straight back to the stop check, with no log and no
        // pause.
        if (stat != ULKA_STAT_OK) {
            if (stat == ULKA_STAT_ERR) {
                ULKA_LOG_WARN(kModule, "big data recv failed");
                // A dead device answers at once; do not spin on it.
                UlkaOsal_TaskSleepMs(1);
            }
            continue;
        }
        T_RecvCmdHandler func = nullptr;
        void *userData = nullptr;
        bool found = false;
        if (!UlkaCommand_FindRecvHandler(handle, &info, &func, &userData, &found)) {
            continue;
        }
        if (!found) {
            ULKA_LOG_ERROR(kModule, "can't find cmdset %d cmdid %d handle func", info.cmdSet, info.cmdId);
            continue;
        }
        // An entry that is found but has a null func consumes the packet silently; only a missing
        // entry is logged.
        if (func != nullptr && func(handle, &info, data, userData) != ULKA_STAT_OK) {
            ULKA_LOG_ERROR(kModule, "cmd handle failure, cmdset = 0x%02x, cmdid = 0x%02x", info.cmdSet, info.cmdId);
        }
    }
    UlkaOsal_Free(data);
}

static E_UlkaStat CreateBigDataTask(T_UlkaTask *task, uint32_t channelId, const char *what) {
    T_CmdEngineUse use;
    // The use stays in scope until the function returns, so it covers the channel lookup as well
    // as the thread start.
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    T_ChannelItem *ch = nullptr;
    E_UlkaStat stat = UlkaChannel_GetChannelItemByChnId(UlkaChannel_GetBigDataListInstance(), channelId, &ch);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "get %s channel failed, errcode:%d", what, static_cast<int>(stat));
        return stat;
    }
    stat = UlkaTask_Start(task, UlkaCommand_BigDataRecvTask, ch, ULKA_CMD_TASK_STACK_SIZE);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "%s task create error:%d", what, static_cast<int>(stat));
    }
    return stat;
}

E_UlkaStat UlkaCommand_CreateLiveViewTask(void) {
    return CreateBigDataTask(&s_tasks.ulkaLiveViewThread, USB_BULK_LIVEVIEW_CHANNEL_ID, "h264_liveview_sample");
}

E_UlkaStat UlkaCommand_CreateAdvancedSensingTask(void) {
    return CreateBigDataTask(&s_tasks.ulkaAdvancedSensingThread, USB_BULK_ADVANCED_SENSING_CHANNEL_ID,
                             "advanced sensing");
}

// Inside the engine like a sender, so that a stop of the engine waits for it; once the engine
// is stopped there is no reader left to end.
static void DestroyBigDataTask(T_UlkaTask *task) {
    T_CmdEngineUse use;
    if (use.ok()) {
        StopBigDataTask(task);
    }
}

// Reports success even if the engine did not admit the call and nothing was stopped.
E_UlkaStat UlkaCommand_DestroyLiveViewTask(void) {
    DestroyBigDataTask(&s_tasks.ulkaLiveViewThread);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaCommand_DestroyAdvancedSensingTask(void) {
    DestroyBigDataTask(&s_tasks.ulkaAdvancedSensingThread);
    return ULKA_STAT_OK;
}

// Only looks the channel up; it starts no thread and takes no engine use.
E_UlkaStat UlkaCommand_CheckLiveViewChannel(void) {
    T_ChannelItem *ch = nullptr;
    E_UlkaStat stat =
        UlkaChannel_GetChannelItemByChnId(UlkaChannel_GetBigDataListInstance(), USB_BULK_LIVEVIEW_CHANNEL_ID, &ch);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "get liveview channel failed, errcode:%d", static_cast<int>(stat));
    }
    return stat;
}

void UlkaCommand_RegKivStack(T_KivStackOp init, T_KivStackOp deinit) {
    s_tasks.kivInit = init;
    s_tasks.kivDeinit = deinit;
}

E_UlkaStat UlkaCommand_CreateKivTask(void) {
    if (s_tasks.kivInit == nullptr) {
        ULKA_LOG_ERROR(kModule, "kiv stack not registered");
        return ULKA_STAT_ERR;
    }
    // The callback signals success with 0; any other value is reduced to ULKA_STAT_ERR.
    return s_tasks.kivInit() == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}

E_UlkaStat UlkaCommand_DestroyKivTask(void) {
    if (s_tasks.kivDeinit == nullptr) {
        ULKA_LOG_ERROR(kModule, "kiv stack not registered");
        return ULKA_STAT_ERR;
    }
    return s_tasks.kivDeinit() == 0 ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
