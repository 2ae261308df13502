/*
 * Sends command frames over the channel that an address routes to, pairs acknowledgements with the
 * requests that wait for them, and hands incoming requests to registered handlers. An asynchronous
 * send claims a slot in handle->waitAckItem before it writes; an answer, the poll task's time-out,
 * a cancel, a failed write or a stop then frees it under waitAckItemMutex. Whoever frees the slot
 * also gives back the protocol session and reports the outcome, with the lock released. The
 * synchronous send is the asynchronous one plus a semaphore. Senders register through
 * T_CmdEngineUse, and UlkaCommand_DeInit destroys the locks only when that count is zero and both
 * tasks have returned. UlkaCommand_InitInstance has to succeed before a send is admitted.
 */
#include "link/internal/command.h"

#include <atomic>
#include <cstring>

#include "link/internal/command_tasks.h"
#include "link/logger.h"
#include "link/internal/task.h"

static const char *const kModule = "command";
static const uint32_t kTaskStackSize = ULKA_CMD_TASK_STACK_SIZE;
// The send-poll task's copy of a request it resends; only that task uses it.
static uint8_t s_resendData[ULKA_CMD_DATA_MAX];

// A row matches when (addr & mask) == value, so a value with bits outside its mask could never
// match.
typedef struct {
    uint32_t value;
    uint32_t mask;
    uint32_t channelId;
} T_RouteItem;

// Searched from the top and the first match wins. An address that matches no row has no channel,
// and sends to it fail.
static const T_RouteItem routeTable[] = {
    {ULKA_ROUTE_FC_UART, ULKA_ROUTE_ADDR_MASK, FC_UART_CHANNEL_ID},
    {ULKA_ROUTE_USB_ACM, ULKA_ROUTE_ADDR_MASK, USB_ACM_CHANNEL_ID},
    {ULKA_ROUTE_USB_BULK_LIVEVIEW, ULKA_ROUTE_ADDR_MASK, USB_BULK_LIVEVIEW_CHANNEL_ID},
    {ULKA_ROUTE_USB_BULK_ADVANCED_SENSING, ULKA_ROUTE_ADDR_MASK, USB_BULK_ADVANCED_SENSING_CHANNEL_ID},
};

// One set of tasks, gates and counters for the whole process, although the functions take a
// handle: two handles could not run side by side.
static struct {
    T_CmdHandle handle;
    T_UlkaTask ulkaRecvThread;
    T_UlkaTask ulkaSendPollThread;
    // Senders are let in only while the engine runs; a stop waits until those inside have left.
    std::atomic<bool> running;
    // Number of live T_CmdEngineUse objects, refused ones included. One call may count twice,
    // since UlkaCommand_SendSync holds its own while UlkaCommand_SendAsync inside it takes
    // another.
    std::atomic<int> users;
    bool locksKept;  // a stop gave up on senders still inside and left the locks to them
    // One writer at a time on each command line, taken with a deadline: a sender's wait for a
    // congested line counts against its own time-out. Taken before the channel's sendMutex.
    T_UlkaSemHandle sendGate[2];
} s_cmd;

// Counts itself in first and reads running second, while UlkaCommand_DeInit clears running first
// and reads users second. With these sequentially consistent atomics, either the sender sees the
// stop or the stop sees the sender. In the other order a sender could be admitted after a stop had
// already read a count of zero.
T_CmdEngineUse::T_CmdEngineUse() {
    s_cmd.users.fetch_add(1);
    ok_ = s_cmd.running.load();
}

// Undoes the constructor's count whether or not the use was admitted, so a refused caller must not
// skip it.
T_CmdEngineUse::~T_CmdEngineUse() { s_cmd.users.fetch_sub(1); }

T_CmdHandle *UlkaCommand_GetInstance(void) { return &s_cmd.handle; }

// On false the caller holds nothing: it must neither touch the guarded data nor unlock.
static bool LockMutex(T_UlkaMutexHandle m) {
    if (UlkaOsal_MutexLock(m) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "mutex lock error");
        return false;
    }
    return true;
}

static void UnlockMutex(T_UlkaMutexHandle m) {
    if (UlkaOsal_MutexUnlock(m) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "mutex unlock error");
    }
}

// Leaves *channelId untouched when no row matches, so the result counts only with ULKA_STAT_OK.
static E_UlkaStat RouteToChannelId(uint32_t addr, uint32_t *channelId) {
    for (const T_RouteItem &row : routeTable) {
        if ((addr & row.mask) == row.value) {
            *channelId = row.channelId;
            return ULKA_STAT_OK;
        }
    }
    ULKA_LOG_ERROR(kModule, "can't get channel id");
    return ULKA_STAT_ERR;
}

// Resolves in two steps, address to channel id and id to channel, and fails if either does. The
// ordinary channel list is searched here.
E_UlkaStat UlkaCommand_GetChannelItemByAddr(uint32_t addr, T_ChannelItem **item) {
    uint32_t channelId = 0;
    if (RouteToChannelId(addr, &channelId) != ULKA_STAT_OK) {
        return ULKA_STAT_ERR;
    }
    if (UlkaChannel_GetChannelItemByChnId(UlkaChannel_GetListInstance(), channelId, item) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "can't get channel item");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// Uses the same route table as the ordinary lookup but searches the big data list, so one address
// gives the same channel id in both and may still resolve in only one of them.
E_UlkaStat UlkaCommand_GetBigDataChannelItemByAddr(uint32_t addr, T_ChannelItem **item) {
    uint32_t channelId = 0;
    if (RouteToChannelId(addr, &channelId) != ULKA_STAT_OK) {
        return ULKA_STAT_ERR;
    }
    if (UlkaChannel_GetChannelItemByChnId(UlkaChannel_GetBigDataListInstance(), channelId, item) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "can't get big data channel item");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// Gives back the protocol's hold on a request whose wait is over (the SDK session).
static void ReleaseRequest(const T_CmdInfo *sent) {
    T_ChannelItem *ch = nullptr;
    // Goes by the channel id stored in the request, which the send path filled in, and not by the
    // address. An id missing from the ordinary list is skipped silently. Callers let go of
    // waitAckItemMutex first, so the lock is not held across the call into the channel.
    if (UlkaChannel_GetChannelItemByChnId(UlkaChannel_GetListInstance(), sent->channelId, &ch) == ULKA_STAT_OK) {
        UlkaChannel_ReleaseRequest(ch, sent);
    }
}

// A time-out of exactly this value passed to GatedSend selects the wait without a deadline.
static const uint32_t kGateWaitForever = 0xFFFFFFFFu;
// Entry i belongs to s_cmd.sendGate[i]. A further gated channel needs both arrays, and the loops
// that count to 2, extended together.
static const uint32_t kGateChannels[2] = {FC_UART_CHANNEL_ID, USB_ACM_CHANNEL_ID};

// Null for a channel that is not in kGateChannels, and GatedSend then writes without serialising
// the senders.
static T_UlkaSemHandle GateOf(const T_ChannelItem *ch) {
    for (uint32_t i = 0; i < 2; ++i) {
        if (ch->channelId == kGateChannels[i]) {
            return s_cmd.sendGate[i];
        }
    }
    return nullptr;
}

// ULKA_STAT_ERR_TIMEOUT, unsent, when other writers kept the line for waitMs.
static E_UlkaStat GatedSend(T_ChannelItem *ch, const T_CmdInfo *info, const uint8_t *data, uint32_t waitMs) {
    // The gate is a semaphore created with a count of 1, which serves as a mutex that can be
    // waited for with a deadline.
    T_UlkaSemHandle gate = GateOf(ch);
    if (gate != nullptr) {
        E_UlkaStat stat = waitMs == kGateWaitForever ? UlkaOsal_SemaphoreWait(gate)
                                                     : UlkaOsal_SemaphoreTimedWait(gate, waitMs);
        // A failed wait has not taken the gate, so it must not be posted here: the count would
        // rise to 2 and let two writers onto the line. A wait that fails for another reason is
        // reported as a time-out too.
        if (stat != ULKA_STAT_OK) {
            ULKA_LOG_ERROR(kModule, "line busy, send timed out");
            return ULKA_STAT_ERR_TIMEOUT;
        }
    }
    // The status is kept until the gate is posted, so a failed write frees the line as well.
    E_UlkaStat stat = ch->Send(ch, info, data);
    if (gate != nullptr) {
        UlkaOsal_SemaphorePost(gate);
    }
    return stat;
}

// wrote tells that the frame reached the channel's send routine, which may have failed after
// the protocol took a session for it.
static E_UlkaStat SendOn(bool bigData, T_CmdInfo *info, const uint8_t *data, bool *wrote = nullptr) {
    if (info == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Send param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    T_ChannelItem *ch = nullptr;
    E_UlkaStat stat = bigData ? UlkaCommand_GetBigDataChannelItemByAddr(info->addr, &ch)
                              : UlkaCommand_GetChannelItemByAddr(info->addr, &ch);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "get channel item error");
        return ULKA_STAT_ERR;
    }
    // The channel id and the new sequence number are written into the caller's info. Later steps
    // need them there: a session hold copies info after the send, and the release finds its
    // channel by this id.
    info->channelId = ch->channelId;
    if (UlkaChannel_GetSeqNum(ch, &info->seqNum) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "get seq num failed!");
        return ULKA_STAT_ERR;
    }
    if (wrote != nullptr) {
        *wrote = true;
    }
    if (GatedSend(ch, info, data, kGateWaitForever) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "channel send failed!");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// The answer was fixed when the use was constructed. A stop that begins later does not revoke it
// but waits for the use to be destroyed, so the object has to live as long as the work it covers.
bool UlkaCommand_Admitted(const T_CmdEngineUse &use) {
    if (!use.ok()) {
        ULKA_LOG_ERROR(kModule, "command engine not running");
        return false;
    }
    return true;
}

// Sends once, with no slot and no resend, and waits for a busy line without a deadline. The use is
// destroyed only after SendOn returns, which keeps the gates alive meanwhile.
E_UlkaStat UlkaCommand_Send(T_CmdInfo *info, const uint8_t *data) {
    T_CmdEngineUse use;
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    return SendOn(false, info, data);
}

// Same path as UlkaCommand_Send, with the channel taken from the big data list.
E_UlkaStat UlkaCommand_BigDataSend(T_CmdInfo *info, const uint8_t *data) {
    T_CmdEngineUse use;
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    return SendOn(true, info, data);
}

// Sends with the channel id and sequence number already in info, where SendOn would draw a new
// number. That is what lets an answer to an earlier try still match the waiting slot. A line that
// stays busy for waitMs comes back as plain ULKA_STAT_ERR.
static E_UlkaStat ResendInner(const T_CmdInfo *info, const uint8_t *data, uint32_t waitMs) {
    if (info == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Resend param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    T_ChannelItem *ch = nullptr;
    if (UlkaChannel_GetChannelItemByChnId(UlkaChannel_GetListInstance(), info->channelId, &ch) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "can't get channel item");
        return ULKA_STAT_ERR;
    }
    if (GatedSend(ch, info, data, waitMs) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "channel send failed!");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// The caller must have filled channelId and seqNum, as a received or previously sent info has
// them; addr is not used to choose the channel.
E_UlkaStat UlkaCommand_Resend(const T_CmdInfo *info, const uint8_t *data) {
    T_CmdEngineUse use;
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    return ResendInner(info, data, kGateWaitForever);
}

// The status of a send that never reached a slot, reported on the caller's thread.
static void ReportAtOnce(Command_SendCallback callback, const T_CmdInfo *info, const uint8_t *data, void *userData,
                         E_UlkaStat stat) {
    if (callback != nullptr) {
        callback(info, data, userData, stat);
    }
}

// Sessions held by acknowledgement-wanting sends without a callback. Nothing waits for their
// answer, but a silent peer would otherwise keep each one's session for good.
typedef struct {
    bool inUse;
    uint32_t sendTimeStamp;
    // Age in milliseconds, counted from sendTimeStamp, beyond which the session is given back;
    // computed by HoldFor.
    uint32_t holdMs;
    T_CmdInfo sent;
} T_SessionHold;

static struct {
    // Guarded by waitAckItemMutex. An entry leaves by age in ExpireSessionHolds or by eviction in
    // HoldSession. ExpireSessionHolds sizes its local array by the same constant, so the two must
    // change together.
    T_SessionHold item[ULKA_CMD_WAIT_ACK_MAX];
} s_track;

// Counts the claims of wait slots, so that a writer can tell its own claim from a newer one.
static uint32_t s_claims;

// The time a request with a slot would take for all its tries: timeOut 1000 with retryTimes 2
// gives 1000 * 3 = 3000 ms. The product is formed in 64 bits because it can exceed 32. The cap of
// 0xFFFFFFFE leaves one larger 32-bit age, so the "older than" test in ExpireSessionHolds can
// still come true.
static uint32_t HoldFor(uint32_t timeOut, uint16_t retryTimes) {
    uint64_t ms = static_cast<uint64_t>(timeOut) * (static_cast<uint64_t>(retryTimes) + 1);
    return ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
}

// Under waitAckItemMutex. With every entry taken the oldest gives its session back first.
static void HoldSession(const T_CmdInfo *sent, uint32_t now, uint32_t holdMs, T_CmdInfo *evicted, bool *didEvict) {
    T_SessionHold *free = nullptr;
    T_SessionHold *oldest = nullptr;
    for (T_SessionHold &h : s_track.item) {
        if (!h.inUse) {
            free = &h;
            break;
        }
        // The signed difference keeps the order right when the millisecond clock wraps: 0xFFFFFFF0
        // - 0x10 is -32, so the stamp from before the wrap counts as older. It holds for stamps
        // less than 2^31 ms apart.
        if (oldest == nullptr || static_cast<int32_t>(h.sendTimeStamp - oldest->sendTimeStamp) < 0) {
            oldest = &h;
        }
    }
    *didEvict = false;
    // With no free entry the loop has passed over the whole table, so oldest is set. The evicted
    // request is copied out because its session is released by the caller, after unlocking.
    if (free == nullptr) {
        *evicted = oldest->sent;
        *didEvict = true;
        free = oldest;
    }
    free->inUse = true;
    free->sendTimeStamp = now;
    free->holdMs = holdMs;
    free->sent = *sent;
}

// Takes no wait slot, so the poll task does not resend this request; timeOut and retryTimes only
// decide how long its session is held.
static E_UlkaStat SendWithoutCallback(T_CmdHandle *handle, T_CmdInfo *info, const uint8_t *data, uint32_t timeOut,
                                      uint16_t retryTimes) {
    if (UlkaCommand_Send(info, data) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Send error");
        return ULKA_STAT_ERR;
    }
    ULKA_LOG_DEBUG(kModule, "Send a none callback async request");
    uint32_t now = 0;
    UlkaOsal_GetTimeMs(&now);
    T_CmdInfo evicted;
    bool didEvict = false;
    // The frame has already gone out, so a lock failure here does not turn the send into an error.
    if (!LockMutex(handle->waitAckItemMutex)) {
        return ULKA_STAT_OK;
    }
    HoldSession(info, now, HoldFor(timeOut, retryTimes), &evicted, &didEvict);
    UnlockMutex(handle->waitAckItemMutex);
    if (didEvict) {
        ReleaseRequest(&evicted);
    }
    return ULKA_STAT_OK;
}

// Gives back the sessions of callback-less sends whose answer is overdue.
static void ExpireSessionHolds(T_CmdHandle *handle) {
    T_CmdInfo expired[ULKA_CMD_WAIT_ACK_MAX];
    uint32_t n = 0;
    uint32_t now = 0;
    // The clock is read first: if it fails, the lock is not attempted and the early return leaves
    // nothing locked.
    if (UlkaOsal_GetTimeMs(&now) != ULKA_STAT_OK || !LockMutex(handle->waitAckItemMutex)) {
        return;
    }
    for (T_SessionHold &h : s_track.item) {
        // Unsigned subtraction gives the true age across a clock wrap: stamped at 0xFFFFFFF0 and
        // read at 0x10, the age is 32 ms. The test is strict, so a hold of 3000 ms ends at 3001.
        if (h.inUse && static_cast<uint32_t>(now - h.sendTimeStamp) > h.holdMs) {
            h.inUse = false;
            expired[n++] = h.sent;
        }
    }
    UnlockMutex(handle->waitAckItemMutex);
    // The entries were copied out above, so the channel is called without the lock and their
    // places can be reused meanwhile.
    for (uint32_t i = 0; i < n; ++i) {
        ReleaseRequest(&expired[i]);
    }
}

// An error return means that the callback has not run and that no slot will run it; the caller
// then reports the status itself. ULKA_STAT_OK leaves the report to whoever frees the slot. Both
// returns keep to this split, or a callback would run twice or not at all.
static E_UlkaStat SendAsyncInner(T_CmdHandle *handle, T_CmdInfo *info, const uint8_t *data,
                                 Command_SendCallback callback, void *userData, uint32_t timeOut, uint16_t retryTimes) {
    if (info->packetType != ULKA_COMMAND_PACKET_TYPE_REQUEST || info->needAck == ULKA_COMMAND_NEED_ACK_NO_NEED ||
        timeOut == 0) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_SendAsync param error");
        return ULKA_STAT_ERR_PARAM;
    }
    if (callback == nullptr) {
        return SendWithoutCallback(handle, info, data, timeOut, retryTimes);
    }
    if (data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_SendAsync param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // This limit covers the copy into the slot and also the poll task's later copy into
    // s_resendData, which has exactly this size.
    if (info->dataLen > ULKA_CMD_DATA_MAX) {
        ULKA_LOG_ERROR(kModule, "async send data len out of range");
        return ULKA_STAT_ERR_OUT_OF_RANGE;
    }
    // The channel is looked up before a slot is claimed, so a bad address needs no clean-up.
    T_ChannelItem *ch = nullptr;
    if (UlkaCommand_GetChannelItemByAddr(info->addr, &ch) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "get channel item error");
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Send error");
        return ULKA_STAT_ERR;
    }

    if (!LockMutex(handle->waitAckItemMutex)) {
        return ULKA_STAT_ERR;
    }
    // The slot is claimed, complete with the sequence number, before the frame goes out: the
    // aircraft never executes a request that nobody waits for, and an answer that beats the
    // write back still finds its slot. The write itself happens outside this lock, so that a
    // link that stops draining holds up only its own senders.
    T_CmdWaitAckItem *slot = nullptr;
    for (T_CmdWaitAckItem &item : handle->waitAckItem) {
        if (!item.isValid) {
            slot = &item;
            break;
        }
    }
    // A full table fails at once instead of waiting for a slot to come free.
    if (slot == nullptr) {
        UnlockMutex(handle->waitAckItemMutex);
        ULKA_LOG_ERROR(kModule, "not have enough resource for async list");
        return ULKA_STAT_SYS_ERR;
    }
    uint32_t now = 0;
    if (UlkaOsal_GetTimeMs(&now) != ULKA_STAT_OK) {
        UnlockMutex(handle->waitAckItemMutex);
        ULKA_LOG_ERROR(kModule, "get system time error");
        return ULKA_STAT_SYS_ERR;
    }
    // Channel id and sequence number go into info before it is copied to the slot, since DealAck
    // matches answers on both.
    info->channelId = ch->channelId;
    if (UlkaChannel_GetSeqNum(ch, &info->seqNum) != ULKA_STAT_OK) {
        UnlockMutex(handle->waitAckItemMutex);
        ULKA_LOG_ERROR(kModule, "get seq num failed!");
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Send error");
        return ULKA_STAT_ERR;
    }
    // Identifies this use of the slot after the lock has been dropped. If claim 7 is answered
    // during the write and another sender takes the same slot as claim 8, the comparison below
    // fails and the newer request is left alone.
    const uint32_t claim = ++s_claims;
    slot->sendTimeStamp = now;
    slot->timeOut = timeOut;
    slot->retryTimes = retryTimes;
    slot->sendInfo = *info;
    // Resends work from this copy, so the caller's buffer need not outlive the call.
    std::memcpy(slot->sendData, data, info->dataLen);
    slot->callback = callback;
    slot->userData = userData;
    slot->claim = claim;
    // Keeps the poll task from resending or timing out the slot while its first write is still
    // running. An answer, a cancel or a stop may free it all the same.
    slot->sending = true;
    slot->isValid = true;
    UnlockMutex(handle->waitAckItemMutex);

    // The wait for the line is limited to one try's time-out, and a request that never got the
    // line ends with ULKA_STAT_ERR_TIMEOUT.
    const E_UlkaStat sendStat = GatedSend(ch, info, data, timeOut);
    const bool sent = sendStat == ULKA_STAT_OK;
    if (!sent) {
        ULKA_LOG_ERROR(kModule, "channel send failed!");
    }
    uint32_t sentAt = 0;
    bool haveTime = UlkaOsal_GetTimeMs(&sentAt) == ULKA_STAT_OK;
    if (!LockMutex(handle->waitAckItemMutex)) {
        return ULKA_STAT_OK;
    }
    // Whoever freed the slot meanwhile (an answer, a time-out, a stop) has reported it.
    const bool mine = slot->isValid && slot->claim == claim;
    if (mine) {
        slot->sending = false;
    }
    // The slot is taken back here, so no other task can complete it and the error return below is
    // the only report.
    if (mine && !sent) {
        slot->isValid = false;
    } else if (mine && haveTime) {
        // The tries are timed from the transmission, however long the write took.
        slot->sendTimeStamp = sentAt;
    }
    UnlockMutex(handle->waitAckItemMutex);
    // A failed write whose slot was already freed by someone else falls through to ULKA_STAT_OK:
    // that party reports the request, and an error here would call the callback a second time.
    if (mine && !sent) {
        // The write may have failed after the protocol took a session for the frame, so the
        // session is given back although nothing is waiting any more.
        ReleaseRequest(info);
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Send error");
        return sendStat == ULKA_STAT_ERR_TIMEOUT ? ULKA_STAT_ERR_TIMEOUT : ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// The outcome reaches the caller only through the callback. It may run on the calling thread
// before this function returns, when the request is refused or its write fails, or later on an
// engine task or the thread that stops the engine. The caller's info is modified on the way.
void UlkaCommand_SendAsync(T_CmdHandle *handle, T_CmdInfo *info, const uint8_t *data, Command_SendCallback callback,
                           void *userData, uint32_t timeOut, uint16_t retryTimes) {
    if (handle == nullptr || info == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_SendAsync param check failed");
        // Without an info there is nothing to pass to the callback, so it is not called in that
        // case.
        if (info != nullptr) {
            ReportAtOnce(callback, info, data, userData, ULKA_STAT_ERR_PARAM);
        }
        return;
    }
    E_UlkaStat stat;
    {
        // The block ends this call's use before a failure is reported, so a callback that runs
        // long here does not count as a sender inside the engine.
        T_CmdEngineUse use;
        stat = UlkaCommand_Admitted(use)
                   ? SendAsyncInner(handle, info, data, callback, userData, timeOut, retryTimes)
                   : ULKA_STAT_NOT_READY;
    }
    if (stat != ULKA_STAT_OK) {
        ReportAtOnce(callback, info, data, userData, stat);
    }
}

// Shared between the waiting sender and the callback that completes it. It sits on the heap, is
// passed as userData, and is freed by the sender once the callback has posted or can no longer
// come.
typedef struct {
    T_UlkaSemHandle sem;
    E_UlkaStat stat;
    T_CmdInfo ackInfo;
    uint8_t ackData[ULKA_CMD_DATA_MAX];
} T_SyncContext;

// Runs on whichever thread completes the request: the receive task, the poll task, the thread
// stopping the engine, or the sender itself when the send is refused.
static void UlkaCommand_SendSyncCallback(const T_CmdInfo *info, const uint8_t *data, void *userData, E_UlkaStat stat) {
    T_SyncContext *ctx = static_cast<T_SyncContext *>(userData);
    if (stat == ULKA_STAT_OK) {
        ULKA_LOG_DEBUG(kModule, "UlkaCommand_SendSyncCallback success");
        ctx->ackInfo = *info;
        // A longer answer is cut to the buffer size, and the reduced length is stored in
        // ackInfo.dataLen, so the copy in UlkaCommand_SendSync stays within ackData.
        uint32_t len = info->dataLen <= ULKA_CMD_DATA_MAX ? info->dataLen : ULKA_CMD_DATA_MAX;
        if (len > 0 && data != nullptr) {
            std::memcpy(ctx->ackData, data, len);
        }
        ctx->ackInfo.dataLen = len;
    }
    // The status is written before the post, and ctx is not touched after it: the sender may wake
    // and free the context at once.
    ctx->stat = stat;
    UlkaOsal_SemaphorePost(ctx->sem);
}

// Takes a synchronous send's request back out of its slot. False when the slot was already
// taken for completion, in which case the callback is on its way.
static bool CancelSyncWait(T_CmdHandle *handle, T_SyncContext *ctx) {
    bool cancelled = false;
    T_CmdInfo sent;
    if (!LockMutex(handle->waitAckItemMutex)) {
        return false;
    }
    for (T_CmdWaitAckItem &item : handle->waitAckItem) {
        // The context address is unique while the call is waiting, so together with the callback
        // it identifies the slot without a claim number.
        if (item.isValid && item.callback == UlkaCommand_SendSyncCallback && item.userData == ctx) {
            item.isValid = false;
            sent = item.sendInfo;
            cancelled = true;
            break;
        }
    }
    UnlockMutex(handle->waitAckItemMutex);
    // Only the side that cleared isValid releases the session; if completion got there first, it
    // does so itself.
    if (cancelled) {
        ReleaseRequest(&sent);
    }
    return cancelled;
}

// Covers callbacks and handlers as well, since those called by the two tasks run on their threads.
static bool OnEngineTask(void) {
    return UlkaTask_IsCurrent(&s_cmd.ulkaRecvThread) || UlkaTask_IsCurrent(&s_cmd.ulkaSendPollThread);
}

// Blocks until the request is answered, times out or is failed by a stop. ackData has no length
// argument, so it must have room for ULKA_CMD_DATA_MAX bytes. ackInfo and ackData are written only
// when the request was answered.
E_UlkaStat UlkaCommand_SendSync(T_CmdHandle *handle, T_CmdInfo *info, const uint8_t *data, T_CmdInfo *ackInfo,
                                uint8_t *ackData, uint32_t timeOut, uint16_t retryTimes) {
    if (handle == nullptr || info == nullptr || ackInfo == nullptr || ackData == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_SendSync param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (info->packetType != ULKA_COMMAND_PACKET_TYPE_REQUEST || info->needAck == ULKA_COMMAND_NEED_ACK_NO_NEED ||
        timeOut == 0) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_SendSync param error!");
        return ULKA_STAT_ERR_PARAM;
    }
    if (OnEngineTask()) {
        // Its answer could only come through the task it would block.
        ULKA_LOG_ERROR(kModule, "sendSync refused on a command task");
        return ULKA_STAT_ERR;
    }
    // Held through the whole wait, so a stop keeps the locks until this call has left; the stop
    // wakes it by failing its slot.
    T_CmdEngineUse use;
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    T_SyncContext *ctx = static_cast<T_SyncContext *>(UlkaOsal_Malloc(sizeof(T_SyncContext)));
    if (ctx == nullptr) {
        ULKA_LOG_ERROR(kModule, "sendSync context malloc error");
        return ULKA_STAT_ERR_ALLOC;
    }
    std::memset(ctx, 0, sizeof(*ctx));
    // Starts at 0, so the wait blocks until the callback posts. A post that comes before the wait,
    // as when the send is refused on this thread, is kept and the wait returns at once.
    if (UlkaOsal_SemaphoreCreate(&ctx->sem, 0) != ULKA_STAT_OK) {
        UlkaOsal_Free(ctx);
        ULKA_LOG_ERROR(kModule, "sendSync semaphore create error");
        return ULKA_STAT_ERR;
    }
    ctx->stat = ULKA_STAT_ERR;

    uint32_t startMs = 0;
    const bool haveStart = UlkaOsal_GetTimeMs(&startMs) == ULKA_STAT_OK;
    UlkaCommand_SendAsync(handle, info, data, UlkaCommand_SendSyncCallback, ctx, timeOut, retryTimes);

    // The engine's own retries end the wait; the bound only guards against a stalled engine.
    // It runs from the call, so that the time spent getting onto a busy line counts too.
    uint64_t bound = static_cast<uint64_t>(timeOut) * (static_cast<uint64_t>(retryTimes) + 1) +
                     ULKA_CMD_SYNC_WAIT_MARGIN_MS + ULKA_CMD_SEND_POLL_MS * (static_cast<uint64_t>(retryTimes) + 1);
    uint32_t nowMs = 0;
    if (haveStart && UlkaOsal_GetTimeMs(&nowMs) == ULKA_STAT_OK) {
        // With timeOut 1000 and retryTimes 2 the bound is 3000 ms plus the margin and three poll
        // periods; if the send took 200 ms, 200 are taken off. The 32-bit cast keeps the
        // difference right across a clock wrap, and the floor of 0 stops the unsigned bound from
        // wrapping to a huge wait.
        const uint64_t spent = static_cast<uint32_t>(nowMs - startMs);
        bound = bound > spent ? bound - spent : 0;
    }
    // Clamped instead of merely cast: a bound of 0x100000005 would otherwise shrink to a wait of 5
    // ms.
    uint32_t waitMs = bound >= 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(bound);
    bool woken = UlkaOsal_SemaphoreTimedWait(ctx->sem, waitMs) == ULKA_STAT_OK;
    if (!woken) {
        // If the cancel succeeds the callback can no longer run and ctx may be freed. If it fails,
        // the callback may still be writing into ctx, so the post has to be waited for first.
        if (CancelSyncWait(handle, ctx)) {
            ctx->stat = ULKA_STAT_ERR_TIMEOUT;
            ULKA_LOG_ERROR(kModule, "sendSync wait semaphore failed");
        } else {
            // Completion has the context in hand: it posts at once.
            UlkaOsal_SemaphoreWait(ctx->sem);
        }
    }

    E_UlkaStat result;
    if (ctx->stat == ULKA_STAT_OK) {
        ULKA_LOG_DEBUG(kModule, "sendSync callback success");
        *ackInfo = ctx->ackInfo;
        std::memcpy(ackData, ctx->ackData, ctx->ackInfo.dataLen);
        result = ULKA_STAT_OK;
    } else if (ctx->stat == ULKA_STAT_ERR_TIMEOUT) {
        if (woken) {
            ULKA_LOG_ERROR(kModule, "sendSync callback timeout");
        }
        result = ULKA_STAT_ERR_TIMEOUT;
    } else if (ctx->stat == ULKA_STAT_ERR_PARAM) {
        result = ULKA_STAT_ERR_PARAM;
    } else {
        // Other statuses, such as a full slot table or data that is too long, all reach the caller
        // as ULKA_STAT_ERR.
        result = ULKA_STAT_ERR;
    }
    if (UlkaOsal_SemaphoreDestroy(ctx->sem) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "sendSync semaphore destroy error");
        result = ULKA_STAT_ERR;
    }
    UlkaOsal_Free(ctx);
    return result;
}

// Builds the answer from the request it answers: sender and receiver change places, while session,
// sequence number and channel stay. It goes out through UlkaCommand_Resend because a fresh
// sequence number would keep the peer from matching it. data must not be null even when dataLen is
// 0.
E_UlkaStat UlkaCommand_SendAckData(const T_CmdInfo *reqInfo, const uint8_t *data, uint16_t dataLen) {
    if (reqInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_SendAckData param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (dataLen > ULKA_CMD_DATA_MAX) {
        ULKA_LOG_ERROR(kModule, "ack data len out of range");
        return ULKA_STAT_ERR_OUT_OF_RANGE;
    }
    T_CmdInfo ack;
    // Fields not assigned below, addr among them, go out as zero; the channel is chosen by
    // channelId.
    std::memset(&ack, 0, sizeof(ack));
    ack.packetType = ULKA_COMMAND_PACKET_TYPE_ACK;
    ack.needAck = ULKA_COMMAND_NEED_ACK_NO_NEED;
    ack.encType = reqInfo->encType;
    ack.cmdSet = reqInfo->cmdSet;
    ack.cmdId = reqInfo->cmdId;
    ack.sessionId = reqInfo->sessionId;
    ack.seqNum = reqInfo->seqNum;
    ack.channelId = reqInfo->channelId;
    ack.sender = reqInfo->receiver;
    ack.receiver = reqInfo->sender;
    ack.dataLen = dataLen;
    if (UlkaCommand_Resend(&ack, data) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "ack send failed!");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaCommand_SetKey(const char *key) {
    T_CmdEngineUse use;
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    T_ChannelItem *ch = nullptr;
    // Address 0 goes through the route table like any other, so the key reaches only the one
    // channel whose row matches it.
    if (UlkaCommand_GetChannelItemByAddr(0, &ch) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "get channel item error");
        return ULKA_STAT_ERR;
    }
    // A protocol without a SetKey operation has nothing to set, and that counts as success.
    if (ch->protoOps.SetKey == nullptr) {
        return ULKA_STAT_OK;
    }
    // A refused key is reported, not passed off as set.
    return ch->protoOps.SetKey(key);
}

// Adds a handler table, or puts it in place of a registered one that shares a command with it.
// Only the T_RecvCmdHandle is copied: its cmdList still points to the caller's array, which must
// stay alive and unchanged while the table is registered.
E_UlkaStat UlkaCommand_RegRecvCmdHandler(T_CmdHandle *handle, const T_RecvCmdHandle *recvCmdHandle) {
    if (handle == nullptr || recvCmdHandle == nullptr ||
        (recvCmdHandle->cmdList == nullptr && recvCmdHandle->cmdCount != 0)) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_RegRecvCmdHandler param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (UlkaTask_IsCurrent(&s_cmd.ulkaRecvThread)) {
        // The receive task runs its handlers with the table lock held.
        ULKA_LOG_ERROR(kModule, "handler registration refused on the receive task");
        return ULKA_STAT_ERR;
    }
    T_CmdEngineUse use;
    if (!UlkaCommand_Admitted(use)) {
        return ULKA_STAT_NOT_READY;
    }
    const T_RecvCmdItem *items = recvCmdHandle->cmdList;
    // Compares each pair of rows within the new table. Rows with the same cmdSet and cmdId pass if
    // host, device or mask differ, although dispatch looks at cmdSet and cmdId only and takes the
    // first such row.
    for (uint16_t i = 0; i < recvCmdHandle->cmdCount; ++i) {
        for (uint16_t j = static_cast<uint16_t>(i + 1); j < recvCmdHandle->cmdCount; ++j) {
            if (items[i].host == items[j].host && items[i].device == items[j].device &&
                items[i].cmdSet == items[j].cmdSet && items[i].cmdId == items[j].cmdId &&
                items[i].mask == items[j].mask) {
                ULKA_LOG_ERROR(kModule, "Please check reg itself error: cmdSet:0x%02X cmdId:0x%02X", items[i].cmdSet,
                               items[i].cmdId);
                return ULKA_STAT_ERR_PARAM;
            }
        }
    }
    // DealRequest holds this lock while a handler runs, so registration waits for that handler to
    // return.
    if (!LockMutex(handle->recvCmdHandleListMutex)) {
        return ULKA_STAT_ERR;
    }
    E_UlkaStat stat = ULKA_STAT_OK;
    // Looks for the first registered table of the same protocol type that has at least one cmdSet
    // and cmdId pair in common with the new one; host, device and mask play no part.
    int replace = -1;
    for (uint16_t t = 0; t < handle->recvCmdHandleListCount && replace < 0; ++t) {
        const T_RecvCmdHandle &reg = handle->recvCmdHandleList[t];
        if (reg.protoType != recvCmdHandle->protoType) {
            continue;
        }
        for (uint16_t r = 0; r < reg.cmdCount && replace < 0; ++r) {
            for (uint16_t n = 0; n < recvCmdHandle->cmdCount; ++n) {
                if (reg.cmdList[r].cmdSet == items[n].cmdSet && reg.cmdList[r].cmdId == items[n].cmdId) {
                    replace = t;
                    break;
                }
            }
        }
    }
    if (replace >= 0) {
        // The old table goes as a whole. With {1:1, 1:2} registered, a new {1:2, 1:3} takes its
        // place and 1:1 is no longer handled through it.
        handle->recvCmdHandleList[replace] = *recvCmdHandle;
    } else if (handle->recvCmdHandleListCount >= ULKA_CMD_HANDLE_LIST_MAX) {
        // Replacing needs no free entry, so only an addition can run into the limit.
        ULKA_LOG_ERROR(kModule, "Not have enough resource");
        stat = ULKA_STAT_ERR;
    } else {
        handle->recvCmdHandleList[handle->recvCmdHandleListCount++] = *recvCmdHandle;
    }
    UnlockMutex(handle->recvCmdHandleListMutex);
    return stat;
}

// A slot's callback and argument, copied under the lock so that the call can be made after
// unlocking, when the slot may already belong to another request.
typedef struct {
    Command_SendCallback callback;
    void *userData;
} T_Completion;

// Completes the requests that an acknowledgement answers. Matches are collected under the lock and
// their callbacks run after it is dropped, because a callback may send again and that takes the
// same mutex. An answer with no match, such as a duplicate or one that comes after the time-out,
// is dropped and still returns ULKA_STAT_OK.
static E_UlkaStat DealAck(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data) {
    T_Completion done[ULKA_CMD_WAIT_ACK_MAX];
    T_CmdInfo sent[ULKA_CMD_WAIT_ACK_MAX];
    uint32_t n = 0;
    if (!LockMutex(handle->waitAckItemMutex)) {
        return ULKA_STAT_ERR;
    }
    for (T_CmdWaitAckItem &item : handle->waitAckItem) {
        // The links number their frames independently, so the channel must match too.
        // A V1 frame names its sender: only the request's receiver answers it.
        if (item.isValid && item.sendInfo.channelId == info->channelId && item.sendInfo.seqNum == info->seqNum &&
            item.sendInfo.cmdSet == info->cmdSet && item.sendInfo.cmdId == info->cmdId &&
            (info->protoType != PROTOCOL_V1 || info->sender == item.sendInfo.receiver)) {
            item.isValid = false;
            done[n] = {item.callback, item.userData};
            sent[n] = item.sendInfo;
            n++;
        }
    }
    UnlockMutex(handle->waitAckItemMutex);
    for (uint32_t i = 0; i < n; ++i) {
        // A resend racing the acknowledgement may have taken the session again.
        ReleaseRequest(&sent[i]);
        if (done[i].callback == nullptr) {
            ULKA_LOG_ERROR(kModule, "callback is a null ptr.");
            continue;
        }
        // On the receive task, data is handle->recvDataBuff, which the next frame overwrites; a
        // callback that needs the bytes later has to copy them.
        done[i].callback(info, data, done[i].userData, ULKA_STAT_OK);
    }
    return ULKA_STAT_OK;
}

// Handlers run with the list lock held, so a slow one delays registrations and lookups. A command
// without a handler is ignored, and a handler's failure is only logged; both return ULKA_STAT_OK.
static E_UlkaStat DealRequest(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data) {
    if (!LockMutex(handle->recvCmdHandleListMutex)) {
        return ULKA_STAT_ERR;
    }
    int foundTable = -1, foundItem = -1;
    for (uint16_t t = 0; t < handle->recvCmdHandleListCount; ++t) {
        const T_RecvCmdHandle &table = handle->recvCmdHandleList[t];
        if (table.protoType != info->protoType) {
            continue;
        }
        for (uint16_t i = 0; i < table.cmdCount; ++i) {
            const T_RecvCmdItem &item = table.cmdList[i];
            if (item.cmdSet != info->cmdSet || item.cmdId != info->cmdId) {
                continue;
            }
            foundTable = t;
            foundItem = i;
            // A row with a null pFunc counts as found but does nothing. The break below leaves
            // only this table, so a further table of the same protocol type that lists the command
            // has its handler called too.
            if (item.pFunc != nullptr && item.pFunc(handle, info, data, item.userData) != ULKA_STAT_OK) {
                ULKA_LOG_ERROR(kModule, "cmd handle failure, cmdset = 0x%02x, cmdid = 0x%02x", info->cmdSet,
                               info->cmdId);
            }
            break;
        }
    }
    UnlockMutex(handle->recvCmdHandleListMutex);
    if (foundTable >= 0) {
        ULKA_LOG_DEBUG(kModule, "found cmd handle list - table:%d list:%d", foundTable, foundItem);
    }
    return ULKA_STAT_OK;
}

// Returns true when the search could be made, and found tells whether it hit; func and userData
// are written only on a hit. The pair is copied out, so a caller can run the handler without the
// list lock. Unlike DealRequest it stops at the first matching table.
bool UlkaCommand_FindRecvHandler(T_CmdHandle *handle, const T_CmdInfo *info, T_RecvCmdHandler *func, void **userData,
                                 bool *found) {
    *found = false;
    if (!LockMutex(handle->recvCmdHandleListMutex)) {
        return false;
    }
    for (uint16_t t = 0; t < handle->recvCmdHandleListCount && !*found; ++t) {
        const T_RecvCmdHandle &table = handle->recvCmdHandleList[t];
        if (table.protoType != info->protoType) {
            continue;
        }
        for (uint16_t i = 0; i < table.cmdCount; ++i) {
            if (table.cmdList[i].cmdSet == info->cmdSet && table.cmdList[i].cmdId == info->cmdId) {
                *func = table.cmdList[i].pFunc;
                *userData = table.cmdList[i].userData;
                *found = true;
                break;
            }
        }
    }
    UnlockMutex(handle->recvCmdHandleListMutex);
    return true;
}

// Entry point for a received frame. data must not be null even when dataLen is 0, and packet types
// other than acknowledgement and request are dropped with ULKA_STAT_OK.
E_UlkaStat UlkaCommand_DealCmd(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data) {
    if (handle == nullptr || info == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_DealCmd param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (info->packetType == ULKA_COMMAND_PACKET_TYPE_ACK) {
        return DealAck(handle, info, data);
    }
    if (info->packetType == ULKA_COMMAND_PACKET_TYPE_REQUEST) {
        return DealRequest(handle, info, data);
    }
    return ULKA_STAT_OK;
}

// Reads exactly n bytes of one message; the queue is a byte stream.
static E_UlkaStat RecvExactly(T_Msgq *msgq, uint8_t *buf, uint32_t n) {
    uint32_t have = 0;
    while (have < n) {
        // len goes in as the room left and comes back as the bytes read, which may be fewer: for n
        // = 20, a read of 12 is followed by a request for 8. If a later read fails, the bytes
        // already taken are not put back.
        uint32_t len = n - have;
        E_UlkaStat stat = UlkaMsgq_Recv(msgq, buf + have, &len, ULKA_MSGQ_WAIT_FOREVER);
        if (stat != ULKA_STAT_OK) {
            return stat;
        }
        have += len;
    }
    return ULKA_STAT_OK;
}

// Each message in the queue is a raw T_CmdInfo followed by dataLen bytes, and the writing side
// must keep exactly that layout. The descriptor goes to info and the data to handle->recvDataBuff.
static E_UlkaStat UlkaCommand_GetPackageFromMsgq(T_CmdHandle *handle, T_CmdInfo *info) {
    T_Msgq *msgq = UlkaChannel_GetMsgqInstance();
    uint8_t raw[sizeof(T_CmdInfo)];
    if (RecvExactly(msgq, raw, sizeof(raw)) != ULKA_STAT_OK) {
        // During a stop the queue is closed to end this wait, so the failed read is expected and
        // not logged.
        if (!UlkaTask_ShouldStop(&s_cmd.ulkaRecvThread)) {
            ULKA_LOG_ERROR(kModule, "msgq recv info failed");
        }
        return ULKA_STAT_ERR;
    }
    std::memcpy(info, raw, sizeof(*info));
    // No data part follows. recvDataBuff still holds bytes of an earlier frame, so handlers have
    // to go by dataLen.
    if (info->dataLen == 0) {
        return ULKA_STAT_OK;
    }
    if (info->dataLen > ULKA_CMD_DATA_MAX) {
        // Drain the data anyway, or the next descriptor would be read from the middle of it.
        uint32_t left = info->dataLen;
        while (left > 0) {
            // recvDataBuff takes the discarded bytes, so each read is limited to
            // ULKA_CMD_DATA_MAX; a message 10 bytes over the limit takes two rounds, the second of
            // 10 bytes.
            uint32_t chunk = left < ULKA_CMD_DATA_MAX ? left : ULKA_CMD_DATA_MAX;
            if (RecvExactly(msgq, handle->recvDataBuff, chunk) != ULKA_STAT_OK) {
                break;
            }
            left -= chunk;
        }
        ULKA_LOG_ERROR(kModule, "msgq data size error");
        return ULKA_STAT_ERR;
    }
    if (RecvExactly(msgq, handle->recvDataBuff, info->dataLen) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "msgq recv data failed");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// Handles one frame at a time. Request handlers and answer callbacks run on this task, so one that
// blocks holds up the frames behind it, including the answers other senders wait for.
static void UlkaCommand_RecvTask(void *arg) {
    T_CmdHandle *handle = static_cast<T_CmdHandle *>(arg);
    while (!UlkaTask_ShouldStop(&s_cmd.ulkaRecvThread)) {
        // Without a queue there is nothing to block on, so the task sleeps and looks again,
        // checking the stop flag each round.
        if (UlkaChannel_GetMsgqInstance() == nullptr) {
            UlkaOsal_TaskSleepMs(ULKA_CMD_SEND_POLL_MS);
            continue;
        }
        T_CmdInfo info;
        if (UlkaCommand_GetPackageFromMsgq(handle, &info) != ULKA_STAT_OK) {
            if (UlkaTask_ShouldStop(&s_cmd.ulkaRecvThread)) {
                break;
            }
            ULKA_LOG_WARN(kModule, "get package failed");
            continue;
        }
        if (UlkaCommand_DealCmd(handle, &info, handle->recvDataBuff) != ULKA_STAT_OK) {
            ULKA_LOG_WARN(kModule, "deal command failed");
        }
    }
}

// Handed to UlkaTask_Stop to get the receive task out of its endless queue read, where it cannot
// look at the stop flag.
static void WakeRecvTask(void *arg) {
    (void)arg;
    T_Msgq *msgq = UlkaChannel_GetMsgqInstance();
    if (msgq != nullptr) {
        // The task is the queue's only reader; with it gone no post should wait for room either.
        UlkaMsgq_Close(msgq);
    }
}

// One pass over the slots: an overdue one is resent while it has retries left and otherwise
// completed with a time-out. With timeOut 1000 and retryTimes 2 the frame goes out at about 0,
// 1000 and 2000 ms and fails at about 3000, each step up to a poll period or more late. The lock
// is taken per slot because writes and callbacks in between run without it.
static void UlkaCommand_SendPoll(T_CmdHandle *handle) {
    for (uint32_t i = 0; i < ULKA_CMD_WAIT_ACK_MAX; ++i) {
        T_CmdWaitAckItem &item = handle->waitAckItem[i];
        if (!LockMutex(handle->waitAckItemMutex)) {
            return;
        }
        uint32_t now = 0;
        if (UlkaOsal_GetTimeMs(&now) != ULKA_STAT_OK) {
            ULKA_LOG_ERROR(kModule, "get system time error");
            // With no clock the age becomes 0, so the slot is not overdue and waits for the next
            // pass.
            now = item.sendTimeStamp;
        }
        if (!item.isValid || item.sending || static_cast<uint32_t>(now - item.sendTimeStamp) <= item.timeOut) {
            UnlockMutex(handle->waitAckItemMutex);
            continue;
        }
        // Stamped before the resend, so the next try is timed from here and includes any wait for
        // the line.
        item.sendTimeStamp = now;
        if (item.retryTimes != 0) {
            ULKA_LOG_INFO(kModule, "Command async send retry:%d %d", static_cast<int>(i),
                          static_cast<int>(item.retryTimes));
            item.retryTimes--;
            // Resent from a copy outside the lock: a stuck write holds up its own link only.
            T_CmdInfo resend = item.sendInfo;
            // Lets the check after the resend tell this request from a newer one that took the
            // slot while the lock was open.
            const uint32_t claim = item.claim;
            const uint32_t tryMs = item.timeOut;
            std::memcpy(s_resendData, item.sendData, resend.dataLen);
            UnlockMutex(handle->waitAckItemMutex);
            // A resend that finds the line taken for a whole try is a lost try.
            ResendInner(&resend, s_resendData, tryMs);
            if (!LockMutex(handle->waitAckItemMutex)) {
                return;
            }
            const bool gone = !item.isValid || item.claim != claim;
            UnlockMutex(handle->waitAckItemMutex);
            if (gone) {
                // Answered, timed out or cancelled while the copy went out: whoever freed the
                // slot gave its session back before the resend's pack could take a fresh one.
                ReleaseRequest(&resend);
            }
            continue;
        }
        // Freed before the callback runs, so the callback can send again and find this slot
        // available.
        item.isValid = false;
        ULKA_LOG_ERROR(kModule, "Command async send error %d", static_cast<int>(i));
        T_CmdInfo sent = item.sendInfo;
        // The callback gets an info shaped like an empty answer, with the addresses swapped and no
        // data. The unchanged copy in sent is kept for releasing the request.
        T_CmdInfo timeoutInfo = item.sendInfo;
        timeoutInfo.packetType = ULKA_COMMAND_PACKET_TYPE_ACK;
        timeoutInfo.sender = item.sendInfo.receiver;
        timeoutInfo.receiver = item.sendInfo.sender;
        timeoutInfo.dataLen = 0;
        Command_SendCallback callback = item.callback;
        void *userData = item.userData;
        UnlockMutex(handle->waitAckItemMutex);
        ReleaseRequest(&sent);
        if (callback != nullptr) {
            callback(&timeoutInfo, nullptr, userData, ULKA_STAT_ERR_TIMEOUT);
        }
    }
    // Session holds are checked once per full pass, after the slots.
    ExpireSessionHolds(handle);
}

// Sleeps before each pass, so a time-out is noticed only at the next poll. Callbacks for timed-out
// requests run on this task and delay the passes after them.
static void UlkaCommand_SendPollTask(void *arg) {
    T_CmdHandle *handle = static_cast<T_CmdHandle *>(arg);
    while (!UlkaTask_ShouldStop(&s_cmd.ulkaSendPollThread)) {
        UlkaOsal_TaskSleepMs(ULKA_CMD_SEND_POLL_MS);
        UlkaCommand_SendPoll(handle);
    }
}

static void DestroySendGates(void) {
    for (T_UlkaSemHandle &gate : s_cmd.sendGate) {
        if (gate != nullptr) {
            UlkaOsal_SemaphoreDestroy(gate);
            // Set to null so that a repeated call does not destroy a gate twice, and a clean-up
            // after a partly failed start skips the gates that were never created.
            gate = nullptr;
        }
    }
}

// Creates locks and gates before the tasks that use them, and on a failure undoes what was set up
// so far. The slots in handle->waitAckItem are not cleared here, so the handle has to come in
// zeroed, as UlkaCommand_InitInstance provides it; a leftover isValid would count as a waiting
// request.
E_UlkaStat UlkaCommand_Init(T_CmdHandle *handle, const T_CmdInitConf *conf) {
    if (handle == nullptr || conf == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_Init param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    handle->conf = *conf;
    std::memset(handle->recvDataBuff, 0, sizeof(handle->recvDataBuff));
    std::memset(handle->recvCmdHandleList, 0, sizeof(handle->recvCmdHandleList));
    handle->recvCmdHandleListCount = 0;
    std::memset(&s_track, 0, sizeof(s_track));
    if (UlkaOsal_MutexCreate(&handle->waitAckItemMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "waitAckItemMutex create error");
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_MutexCreate(&handle->recvCmdHandleListMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "recvCmdHandleListMutex create error");
        UlkaOsal_MutexDestroy(handle->waitAckItemMutex);
        return ULKA_STAT_ERR;
    }
    // A count of 1 leaves each line free for its first writer.
    for (uint32_t i = 0; i < 2; ++i) {
        if (UlkaOsal_SemaphoreCreate(&s_cmd.sendGate[i], 1) != ULKA_STAT_OK) {
            ULKA_LOG_ERROR(kModule, "send gate create error");
            DestroySendGates();
            UlkaOsal_MutexDestroy(handle->recvCmdHandleListMutex);
            UlkaOsal_MutexDestroy(handle->waitAckItemMutex);
            return ULKA_STAT_ERR;
        }
    }
    // Senders may come in as soon as the tasks that answer them exist.
    s_cmd.running.store(true);
    E_UlkaStat stat = UlkaTask_Start(&s_cmd.ulkaRecvThread, UlkaCommand_RecvTask, handle, kTaskStackSize);
    if (stat != ULKA_STAT_OK) {
        s_cmd.running.store(false);
        ULKA_LOG_ERROR(kModule, "recv task create error:%d", static_cast<int>(stat));
        DestroySendGates();
        UlkaOsal_MutexDestroy(handle->recvCmdHandleListMutex);
        UlkaOsal_MutexDestroy(handle->waitAckItemMutex);
        return ULKA_STAT_ERR;
    }
    stat = UlkaTask_Start(&s_cmd.ulkaSendPollThread, UlkaCommand_SendPollTask, handle, kTaskStackSize);
    if (stat != ULKA_STAT_OK) {
        s_cmd.running.store(false);
        ULKA_LOG_ERROR(kModule, "send poll task create error:%d", static_cast<int>(stat));
        // The receive task is already running and uses both mutexes, so it is told to stop before
        // they are destroyed.
        UlkaTask_Stop(&s_cmd.ulkaRecvThread, WakeRecvTask, nullptr);
        DestroySendGates();
        UlkaOsal_MutexDestroy(handle->recvCmdHandleListMutex);
        UlkaOsal_MutexDestroy(handle->waitAckItemMutex);
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaCommand_InitInstance(void) {
    // After a stop that had to keep the locks, the clearing below would wipe mutexes that a task
    // or sender may still use. UlkaCommand_DeInit has to be called again, and succeed, before a
    // new start.
    if (s_cmd.running.load() || s_cmd.locksKept) {
        ULKA_LOG_ERROR(kModule, "command engine already running");
        return ULKA_STAT_ERR;
    }
    std::memset(&s_cmd.handle, 0, sizeof(s_cmd.handle));
    T_CmdInitConf conf;
    std::memset(&conf, 0, sizeof(conf));
    return UlkaCommand_Init(&s_cmd.handle, &conf);
}

// Completes each waiting request with ULKA_STAT_ERR, calling back outside the lock as DealAck
// does. The callback gets the request's own info, not one turned round like an answer, and null
// data. Slots already freed are passed over, so it can be called repeatedly.
static void FailWaitingRequests(T_CmdHandle *handle) {
    T_Completion done[ULKA_CMD_WAIT_ACK_MAX];
    T_CmdInfo sent[ULKA_CMD_WAIT_ACK_MAX];
    uint32_t n = 0;
    if (!LockMutex(handle->waitAckItemMutex)) {
        return;
    }
    for (T_CmdWaitAckItem &item : handle->waitAckItem) {
        if (item.isValid) {
            item.isValid = false;
            done[n] = {item.callback, item.userData};
            sent[n] = item.sendInfo;
            n++;
        }
    }
    UnlockMutex(handle->waitAckItemMutex);
    for (uint32_t i = 0; i < n; ++i) {
        ReleaseRequest(&sent[i]);
        if (done[i].callback != nullptr) {
            done[i].callback(&sent[i], nullptr, done[i].userData, ULKA_STAT_ERR);
        }
    }
}

// A task that did not return in time stays running; a later stop tries it again.
static bool StopEngineTasks(void) {
    // Both stops are attempted before either result is tested, so a receive task that hangs does
    // not keep the poll task running.
    bool recvStopped = UlkaTask_Stop(&s_cmd.ulkaRecvThread, WakeRecvTask, nullptr) == ULKA_STAT_OK;
    bool pollStopped = UlkaTask_Stop(&s_cmd.ulkaSendPollThread, nullptr, nullptr) == ULKA_STAT_OK;
    if (!recvStopped || !pollStopped) {
        ULKA_LOG_ERROR(kModule, "command deinit: task did not stop, locks kept");
        return false;
    }
    return true;
}

// Shuts the engine down, or returns ULKA_STAT_ERR with the locks kept when a task or sender is
// still inside; a later call then tries to finish the job. Calling it on an engine that is fully
// stopped does nothing and returns ULKA_STAT_OK.
E_UlkaStat UlkaCommand_DeInit(T_CmdHandle *handle) {
    if (handle == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaCommand_DeInit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // The exchange lets only one of several concurrent callers carry out the stop. It also shuts
    // out new senders, which has to happen before users is read.
    if (!s_cmd.running.exchange(false)) {
        if (!s_cmd.locksKept) {
            return ULKA_STAT_OK;
        }
        // An earlier stop left a task or a sender inside: they may have gone since.
        if (!StopEngineTasks()) {
            return ULKA_STAT_ERR;
        }
        FailWaitingRequests(handle);
        // A repeated stop looks once and does not wait; the caller may try again later.
        if (s_cmd.users.load() != 0) {
            ULKA_LOG_ERROR(kModule, "command deinit: senders still inside, locks kept");
            return ULKA_STAT_ERR;
        }
        s_cmd.locksKept = false;
        DestroySendGates();
        UlkaOsal_MutexDestroy(handle->recvCmdHandleListMutex);
        UlkaOsal_MutexDestroy(handle->waitAckItemMutex);
        return ULKA_STAT_OK;
    }
    // A task still inside a user callback goes on using the locks and the channels.
    const bool tasksStopped = StopEngineTasks();

    // Whoever still waits hears now, since no answer can come any more; a sender that was
    // already inside may still claim a slot, so sweep until the last one has left.
    // The bound is on the clock: on a busy machine a 1 ms sleep can take far longer, and counted
    // sleeps stretched it many times over. The count stays as a backstop for a clock that fails.
    bool stuck = false;
    uint32_t startMs = 0;
    const bool clocked = UlkaOsal_GetTimeMs(&startMs) == ULKA_STAT_OK;
    for (uint32_t waited = 0;; ++waited) {
        // Read before the sweep on purpose. A sender claims its slot before it leaves the count,
        // so a zero seen here means the sweep below finds every claimed slot. Read after the
        // sweep, the count could miss a sender that claimed a slot and left in between, and its
        // request would never be reported.
        bool last = s_cmd.users.load() == 0;
        FailWaitingRequests(handle);
        if (last) {
            break;
        }
        uint32_t nowMs = 0;
        const bool late = clocked && UlkaOsal_GetTimeMs(&nowMs) == ULKA_STAT_OK &&
                          nowMs - startMs >= ULKA_CMD_DEINIT_USERS_WAIT_MS;
        if (late || waited >= ULKA_CMD_DEINIT_USERS_WAIT_MS) {
            stuck = true;
            break;
        }
        UlkaOsal_TaskSleepMs(1);
    }
    // The bulk readers go once nobody is left inside who could still be starting or stopping
    // one; either way they end here, before their channels close right after the engine.
    UlkaCommand_StopBigDataTasks();
    if (stuck || !tasksStopped) {
        // A sender stuck in a device write, or a task that has not returned: the locks must
        // outlive them.
        if (stuck) {
            ULKA_LOG_ERROR(kModule, "command deinit: senders still inside, locks kept");
        }
        // Since running is already false, new senders stay refused, and this flag sends the next
        // UlkaCommand_DeInit into the retry branch above.
        s_cmd.locksKept = true;
        return ULKA_STAT_ERR;
    }
    // Reached only with both tasks returned and no sender counted, so nothing in the engine still
    // waits on these locks.
    DestroySendGates();
    UlkaOsal_MutexDestroy(handle->recvCmdHandleListMutex);
    UlkaOsal_MutexDestroy(handle->waitAckItemMutex);
    return ULKA_STAT_OK;
}
