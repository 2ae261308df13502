/*
 * Opens UART and USB bulk links as channels, keeps them in two mutex-guarded lists and moves
 * command frames across them. Sending is the same for both kinds: the protocol packs a frame into
 * the channel's send buffer and the device writes it. Receiving differs: the root task polls UART
 * channels and posts each unpacked frame to a shared message queue, while a bulk channel is read
 * by whoever calls its Recv and hands back one frame per call. UlkaChannel_InitInstance has to run
 * before a channel is opened, because opening ends with adding the channel to a list under the
 * mutex created there.
 */
#include "link/internal/channel.h"

#include <cstring>

#include "link/logger.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/root_task.h"

static const char *const kModule = "channel";

// Static storage starts zeroed, and null handles carry meaning: a null listMutex makes LockLists
// fail and UlkaChannel_DeinitInstance return at once, and a non-null msgQueuePointer makes
// UlkaChannel_InitInstance refuse to start again.
static struct {
    T_ChannelList chnListItem;         // serial-type channels, polled by the root task
    T_ChannelList bigDataChnListItem;  // USB bulk channels
    // Guards both lists: held only for a change or a lookup, nothing is called under it.
    T_UlkaMutexHandle listMutex;
    T_Msgq *msgQueuePointer;  // received frames, each a descriptor and then its data
    T_WorkNode ulkaChannelWorkNode;
    uint32_t ulkaChannelWorkStep;
} s_chn;

// The cast holds only while node is the first member of T_ChannelItem, since the lists link
// &channel->node.
static T_ChannelItem *ItemOf(T_ListNode *node) { return reinterpret_cast<T_ChannelItem *>(node); }

// Returns false before the instance is set up and after it is torn down as well as when locking
// fails. A caller that gets false must neither touch the lists nor call UnlockLists.
static bool LockLists(void) {
    return s_chn.listMutex != nullptr && UlkaOsal_MutexLock(s_chn.listMutex) == ULKA_STAT_OK;
}
static void UnlockLists(void) { UlkaOsal_MutexUnlock(s_chn.listMutex); }

// The caller must hold the list lock. The list is circular with head as a sentinel, so the walk
// ends on returning to head, and an empty list gives null.
static T_ChannelItem *FindInList(T_ChannelList *list, uint32_t channelId) {
    for (T_ListNode *p = list->head.next; p != &list->head; p = p->next) {
        if (ItemOf(p)->channelId == channelId) {
            return ItemOf(p);
        }
    }
    return nullptr;
}

// A bulk channel has no msgBuff or readBuff, and a half-opened channel may lack others. These are
// still null from the zero fill of the item, so this relies on UlkaOsal_Free accepting null.
static void FreeBuffers(T_ChannelItem *ch) {
    UlkaOsal_Free(ch->msgBuff);
    UlkaOsal_Free(ch->readBuff);
    UlkaOsal_Free(ch->sendBuff);
    UlkaOsal_Free(ch->parse.parseBuff);
}

// Undoes an opening or closes an open channel: every step that was done, in reverse order.
typedef struct {
    bool deviceOpen;
    bool protocolUp;
    bool sendMutex;
    bool seqMutex;
} T_OpenSteps;

// Frees ch itself at the end, so the item must already be out of its list and no other task may
// still be using it.
static void CloseChannel(T_ChannelItem *ch, const T_OpenSteps *steps) {
    if (steps->seqMutex) UlkaOsal_MutexDestroy(ch->seqMutex);
    if (steps->sendMutex) UlkaOsal_MutexDestroy(ch->sendMutex);
    if (steps->protocolUp) ch->protoOps.Deinit(ch->protocolHandle);
    if (steps->deviceOpen) ch->devOps.Close(&ch->halObj);
    FreeBuffers(ch);
    UlkaOsal_Free(ch);
}

// For channels taken from a list: OpenChannel adds a channel only after all four steps have
// succeeded, so there is nothing to test one by one.
static const T_OpenSteps kAllSteps = {true, true, true, true};

// bulk selects which other fields OpenChannel reads: port and baudRate when false, the USB ids and
// endpoints when true.
typedef struct {
    bool bulk;
    const char *port;
    uint32_t baudRate;
    uint16_t pid, vid, num, epIn, epOut;
} T_DeviceArgs;

// Takes ownership of ch, which must arrive zeroed except for name, channelId, bufLen, Send and
// Recv. The first step to fail sets failure, each later step is skipped because of it, and the
// single exit at the end logs that text and releases exactly what steps records. After an error
// the caller's pointer is dangling.
static E_UlkaStat OpenChannel(T_ChannelItem *ch, const T_DeviceArgs *dev) {
    T_OpenSteps steps = {};
    const char *failure = nullptr;

    ch->parse.parseBuff = static_cast<uint8_t *>(UlkaOsal_Malloc(ch->bufLen));
    if (ch->parse.parseBuff == nullptr) {
        failure = "malloc memory for parse buffer failed";
    } else {
        std::memset(ch->parse.parseBuff, 0, ch->bufLen);
        ch->parse.parseBuffLen = ch->bufLen;
        ch->sendBuff = static_cast<uint8_t *>(UlkaOsal_Malloc(ch->bufLen));
        if (ch->sendBuff == nullptr) {
            failure = "malloc memory for send buffer failed";
        }
    }
    // Only UART channels need these two: UlkaChannel_CommonRecv reads into readBuff and
    // UlkaChannel_RecvProcess builds queue messages in msgBuff. A bulk channel reads into the
    // buffer of its protocol handle and unpacks straight into the caller's memory.
    if (failure == nullptr && !dev->bulk) {
        ch->readBuff = static_cast<uint8_t *>(UlkaOsal_Malloc(ch->bufLen));
        ch->msgBuff = static_cast<uint8_t *>(UlkaOsal_Malloc(static_cast<uint32_t>(sizeof(T_CmdInfo)) + ch->bufLen));
        if (ch->readBuff == nullptr || ch->msgBuff == nullptr) {
            failure = "malloc memory for recv buffer failed";
        }
    }
    // The device operations are looked up by ch->name, so the name must be set first. They are
    // fetched before the device is opened because CloseChannel needs devOps.Close to undo the
    // opening.
    if (failure == nullptr && UlkaHal_GetHalOps(ch->name, &ch->devOps) != ULKA_STAT_OK) {
        failure = dev->bulk ? "get hal ops failed" : "can't get hal ops";
    }
    if (failure == nullptr) {
        E_UlkaStat stat = dev->bulk
                              ? UlkaHal_USBBulkInit(dev->pid, dev->vid, dev->num, dev->epIn, dev->epOut, &ch->halObj)
                              : UlkaHal_UartInit(dev->port, static_cast<int32_t>(dev->baudRate), &ch->halObj);
        if (stat != ULKA_STAT_OK) {
            failure = dev->bulk ? "USB BULK init failed" : "UART init failed";
        } else {
            // Set only after a successful init, so that a failed one is not followed by a Close on
            // halObj. The three later flags work the same way.
            steps.deviceOpen = true;
        }
    }
    if (failure == nullptr && UlkaChannel_GetProtoOps(ch->channelId, &ch->protoOps) != ULKA_STAT_OK) {
        failure = "can't get protocol ops";
    }
    if (failure == nullptr) {
        if (ch->protoOps.Init == nullptr || ch->protoOps.Init(&ch->protocolHandle) != ULKA_STAT_OK) {
            failure = "protocol init error";
        } else {
            steps.protocolUp = true;
        }
    }
    if (failure == nullptr) {
        if (UlkaOsal_MutexCreate(&ch->sendMutex) != ULKA_STAT_OK) {
            failure = "send mutex create error";
        } else {
            steps.sendMutex = true;
        }
    }
    if (failure == nullptr) {
        if (UlkaOsal_MutexCreate(&ch->seqMutex) != ULKA_STAT_OK) {
            failure = "seq mutex create error";
        } else {
            steps.seqMutex = true;
        }
    }
    // Must stay the last step. Once a UART channel is listed, the root task may poll it at any
    // moment, so its buffers, device, protocol and mutexes have to be ready. If adding fails, the
    // item is not linked anywhere and CloseChannel can free it.
    if (failure == nullptr &&
        UlkaChannel_AddChannel(ch, dev->bulk ? &s_chn.bigDataChnListItem : &s_chn.chnListItem) != ULKA_STAT_OK) {
        failure = dev->bulk ? "add usb channel error" : "add uart channel error";
    }
    if (failure != nullptr) {
        ULKA_LOG_ERROR(kModule, "%s", failure);
        CloseChannel(ch, &steps);
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaChannel_InitUartChannel(const char *port, uint32_t baudRate, E_ChannelIDType channelId) {
    if (port == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_InitUartChannel param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    T_ChannelItem *ch = static_cast<T_ChannelItem *>(UlkaOsal_Malloc(sizeof(T_ChannelItem)));
    if (ch == nullptr) {
        ULKA_LOG_ERROR(kModule, "malloc memory for channel item failed");
        return ULKA_STAT_ERR_ALLOC;
    }
    // The zero fill is what lets OpenChannel fail at any step: buffers not yet allocated are null
    // when CloseChannel hands them to FreeBuffers. It also starts seqNum at 0.
    std::memset(ch, 0, sizeof(*ch));
    ch->name = "UART";
    ch->channelId = channelId;
    ch->bufLen = ULKA_CHANNEL_UART_BUF_LEN;
    ch->Send = UlkaChannel_CommonSend;
    ch->Recv = UlkaChannel_CommonRecv;
    T_DeviceArgs dev = {};
    dev.port = port;
    dev.baudRate = baudRate;
    return OpenChannel(ch, &dev);
}

E_UlkaStat UlkaChannel_InitUSBBulkChannel(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                                          E_ChannelIDType channelId) {
    T_ChannelItem *ch = static_cast<T_ChannelItem *>(UlkaOsal_Malloc(sizeof(T_ChannelItem)));
    if (ch == nullptr) {
        ULKA_LOG_ERROR(kModule, "malloc memory for channel fail");
        return ULKA_STAT_ERR_ALLOC;
    }
    std::memset(ch, 0, sizeof(*ch));
    ch->name = "USB_BULK";
    ch->channelId = channelId;
    // bufLen sizes the parse and send buffers and is also the number of bytes asked for in one
    // device read, so the choice made here affects receiving as well as memory use.
    ch->bufLen = channelId == USB_BULK_LIVEVIEW_CHANNEL_ID ? ULKA_CHANNEL_LIVEVIEW_BUF_LEN : ULKA_CHANNEL_BULK_BUF_LEN;
    ch->Send = UlkaChannel_BigDataSend;
    ch->Recv = UlkaChannel_BigDataRecv;
    // Positional, so the values must follow the field order of T_DeviceArgs; the null and 0 fill
    // port and baudRate, which a bulk channel does not read.
    T_DeviceArgs dev = {true, nullptr, 0, pid, vid, num, epIn, epOut};
    return OpenChannel(ch, &dev);
}

// Leaves *item unchanged unless the id is found. The result is the list's own item, not a copy,
// and stays valid only until UlkaChannel_ChannelListDeinit closes the channels of that list.
E_UlkaStat UlkaChannel_GetChannelItemByChnId(T_ChannelList *list, uint32_t channelId, T_ChannelItem **item) {
    if (list == nullptr || item == nullptr) {
        ULKA_LOG_ERROR(kModule, "GetChannelItemByDevId param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (!LockLists()) {
        return ULKA_STAT_ERR;
    }
    T_ChannelItem *found = FindInList(list, channelId);
    UnlockLists();
    if (found == nullptr) {
        return ULKA_STAT_ERR;
    }
    *item = found;
    return ULKA_STAT_OK;
}

T_ChannelList *UlkaChannel_GetListInstance(void) { return &s_chn.chnListItem; }
T_ChannelList *UlkaChannel_GetBigDataListInstance(void) { return &s_chn.bigDataChnListItem; }
T_Msgq *UlkaChannel_GetMsgqInstance(void) { return s_chn.msgQueuePointer; }

// Increments before handing out, so a new channel's first number is 1. The mutex keeps two senders
// on one channel from getting the same number. If only the unlock fails, *seqNum has been written
// and the number is used up, although an error is returned.
E_UlkaStat UlkaChannel_GetSeqNum(T_ChannelItem *channel, uint16_t *seqNum) {
    if (channel == nullptr || seqNum == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_GetSeqNum param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (UlkaOsal_MutexLock(channel->seqMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "mutex lock error");
        return ULKA_STAT_ERR;
    }
    *seqNum = ++channel->seqNum;
    if (UlkaOsal_MutexUnlock(channel->seqMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "mutex unlock error");
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

// The duplicate check, the size check and the insertion share one lock hold; otherwise two tasks
// could both find an id free and both add it. Ids are compared within the given list only, so the
// UART and bulk lists may each hold the same id. On failure the caller still owns the channel.
E_UlkaStat UlkaChannel_AddChannel(T_ChannelItem *channel, T_ChannelList *list) {
    if (channel == nullptr || list == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_AddChannel param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (!LockLists()) {
        return ULKA_STAT_ERR;
    }
    if (FindInList(list, channel->channelId) != nullptr) {
        UnlockLists();
        ULKA_LOG_WARN(kModule, "channel id exist: %d", static_cast<int>(channel->channelId));
        ULKA_LOG_ERROR(kModule, "ulka channel add new node error:%d", static_cast<int>(ULKA_STAT_ERR));
        return ULKA_STAT_ERR;
    }
    // The limit equals the size of the array into which UlkaChannel_Task copies the list, so a
    // full list still gets every channel polled.
    if (list->count >= ULKA_CHANNEL_LIST_MAX) {
        UnlockLists();
        ULKA_LOG_ERROR(kModule, "do not have enough resource");
        return ULKA_STAT_ERR;
    }
    UlkaList_AddTail(&channel->node, &list->head);
    // Copied while locked, so that the log line after the unlock reports the count this insertion
    // produced.
    uint32_t count = ++list->count;
    UnlockLists();
    ULKA_LOG_INFO(kModule, "channel list add new node success:%d", static_cast<int>(count));
    return ULKA_STAT_OK;
}

// Takes no lock and closes nothing: it is for a list that holds no channels yet, as anything still
// linked would be lost.
E_UlkaStat UlkaChannel_ChannelListInit(T_ChannelList *list) {
    if (list == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_ChannelListInit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    UlkaList_Init(&list->head);
    list->count = 0;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaChannel_ChannelListDeinit(T_ChannelList *list) {
    if (list == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_ChannelListDeinit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (!LockLists()) {
        return ULKA_STAT_ERR;
    }
    T_ListNode taken;
    UlkaList_Init(&taken);
    // An empty list must skip the move: its head points to itself, so taken would link to the head
    // and the loop below would close the head as if it were a channel. With channels A and B,
    // taken.next becomes A and taken.prev becomes B, then A.prev and B.next are turned to taken,
    // which ends the walk after B.
    if (!UlkaList_IsEmpty(&list->head)) {
        // Move the whole chain out, so the devices are closed without the list lock.
        taken.next = list->head.next;
        taken.prev = list->head.prev;
        taken.next->prev = &taken;
        taken.prev->next = &taken;
    }
    UlkaList_Init(&list->head);
    list->count = 0;
    UnlockLists();
    for (T_ListNode *p = taken.next; p != &taken;) {
        // Read before CloseChannel, which frees the item that contains p.
        T_ListNode *next = p->next;
        CloseChannel(ItemOf(p), &kAllSteps);
        p = next;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaChannel_ChannelTaskInit(void) {
    s_chn.ulkaChannelWorkNode.name = "channelTask";
    s_chn.ulkaChannelWorkNode.func = UlkaChannel_Task;
    s_chn.ulkaChannelWorkNode.arg = nullptr;
    s_chn.ulkaChannelWorkStep = 0;
    E_UlkaStat stat = UlkaWork_AddNode(UlkaCore_GetWorkInstance(), &s_chn.ulkaChannelWorkNode);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "create command task error:%d", static_cast<int>(stat));
    }
    return stat;
}

E_UlkaStat UlkaChannel_ChannelTaskDeinit(void) {
    E_UlkaStat stat = UlkaWork_DeleteNode(UlkaCore_GetWorkInstance(), &s_chn.ulkaChannelWorkNode);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "destroy command task error:%d", static_cast<int>(stat));
    }
    return stat;
}

E_UlkaStat UlkaChannel_MsgQueueInit(void) {
    T_MsgqConfig conf = {"channelMsgQueue", ULKA_CHANNEL_MSGQ_SIZE};
    return UlkaMsgq_Create(&conf, &s_chn.msgQueuePointer);
}

// The pointer is cleared even if destroying the queue fails, so a later UlkaChannel_InitInstance
// is not refused as already running. Without a queue this succeeds and does nothing.
E_UlkaStat UlkaChannel_MsgQueueDeinit(void) {
    if (s_chn.msgQueuePointer == nullptr) {
        return ULKA_STAT_OK;
    }
    E_UlkaStat stat = UlkaMsgq_Destroy(s_chn.msgQueuePointer);
    s_chn.msgQueuePointer = nullptr;
    return stat;
}

E_UlkaStat UlkaChannel_InitInstance(void) {
    if (s_chn.msgQueuePointer != nullptr) {
        ULKA_LOG_ERROR(kModule, "channel instance already running");
        return ULKA_STAT_ERR;
    }
    if (UlkaChannel_MsgQueueInit() != ULKA_STAT_OK) {
        return ULKA_STAT_ERR;
    }
    if (UlkaOsal_MutexCreate(&s_chn.listMutex) != ULKA_STAT_OK) {
        // Null is what the rest of the code takes as not running, so the handle is reset whatever
        // the failed call left in it.
        s_chn.listMutex = nullptr;
        UlkaChannel_MsgQueueDeinit();
        return ULKA_STAT_ERR;
    }
    // The task comes last because its passes walk the UART list, which needs initialised links.
    // That order also keeps the rollback short: when any of the three fails, no work node has to
    // be removed and no channel has to be closed.
    if (UlkaChannel_ChannelListInit(&s_chn.bigDataChnListItem) != ULKA_STAT_OK ||
        UlkaChannel_ChannelListInit(&s_chn.chnListItem) != ULKA_STAT_OK ||
        UlkaChannel_ChannelTaskInit() != ULKA_STAT_OK) {
        UlkaOsal_MutexDestroy(s_chn.listMutex);
        s_chn.listMutex = nullptr;
        UlkaChannel_MsgQueueDeinit();
        return ULKA_STAT_ERR;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaChannel_DeinitInstance(void) {
    if (s_chn.listMutex == nullptr) {
        return ULKA_STAT_OK;
    }
    // Out of the root task's list first, so no pass touches a channel being closed.
    UlkaChannel_ChannelTaskDeinit();
    UlkaChannel_ChannelListDeinit(&s_chn.bigDataChnListItem);
    UlkaChannel_ChannelListDeinit(&s_chn.chnListItem);
    // Only now, since both list teardowns above take this mutex. The queue goes after the channels
    // because receiving on a UART channel posts to it.
    UlkaOsal_MutexDestroy(s_chn.listMutex);
    s_chn.listMutex = nullptr;
    UlkaChannel_MsgQueueDeinit();
    return ULKA_STAT_OK;
}

// sendMutex covers both packing and writing because a channel has a single sendBuff: a second
// sender getting in between would overwrite the frame before it is written. data must be non-null
// even for a command without a payload. A frame length above bufLen is reported as a send error
// and nothing is written.
static E_UlkaStat PackAndWrite(T_ChannelItem *channel, const T_CmdInfo *info, const uint8_t *data) {
    if (channel == nullptr || info == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_CommonSend param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (UlkaOsal_MutexLock(channel->sendMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "mutex lock error");
        return ULKA_STAT_ERR;
    }
    E_UlkaStat result = ULKA_STAT_OK;
    uint32_t frameLen = 0;
    if (channel->protoOps.Pack(channel->protocolHandle, channel->sendBuff, channel->bufLen, &frameLen, info, data) !=
        ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "protocol pack error");
        result = ULKA_STAT_ERR;
    } else if (frameLen > channel->bufLen ||
               channel->devOps.WriteData(&channel->halObj, channel->sendBuff, frameLen) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "hal send error");
        result = ULKA_STAT_ERR;
    }
    // A failed unlock overrides the result, so an error here can also mean that the frame did go
    // out.
    if (UlkaOsal_MutexUnlock(channel->sendMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "mutex unlock error");
        return ULKA_STAT_ERR;
    }
    return result;
}

E_UlkaStat UlkaChannel_CommonSend(T_ChannelItem *channel, const T_CmdInfo *info, const uint8_t *data) {
    return PackAndWrite(channel, info, data);
}

E_UlkaStat UlkaChannel_BigDataSend(T_ChannelItem *channel, const T_CmdInfo *info, const uint8_t *data) {
    return PackAndWrite(channel, info, data);
}

// Received frames leave through the message queue, not through info and data, which is why
// UlkaChannel_Task can pass null for both. The return value reflects the device read alone: OK may
// mean no bytes, half a frame or a frame that failed to unpack.
E_UlkaStat UlkaChannel_CommonRecv(T_ChannelItem *channel, T_CmdInfo *info, uint8_t *data) {
    (void)info;
    (void)data;
    if (channel == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_CommonRecv param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // len goes in as the room in readBuff and comes back as the number of bytes read. It is capped
    // afterwards so that parsing cannot run past the buffer.
    uint32_t len = channel->bufLen;
    E_UlkaStat stat = channel->devOps.ReadData(&channel->halObj, channel->readBuff, &len);
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_WARN(kModule, "hal read error");
        return stat;
    }
    if (len > channel->bufLen) {
        len = channel->bufLen;
    }
    if (len > 0) {
        UlkaChannel_RecvProcess(channel, channel->readBuff, len);
    }
    return stat;
}

// Feeds bytes until a frame completes or they run out, and moves *pos past what was consumed. The
// chunk assembler gives what byte-by-byte feeding gives, a header check per frame instead of a
// call per byte; a protocol without one is fed byte by byte.
static E_UlkaStat NextFrame(T_ChannelItem *channel, const uint8_t *bytes, uint32_t count, uint32_t *pos,
                            uint8_t **frame, uint32_t *frameLen) {
    if (channel->protoOps.ParseChunk != nullptr) {
        uint32_t used = 0;
        const E_UlkaStat stat = channel->protoOps.ParseChunk(&channel->parse, bytes, count, &used, frame, frameLen);
        *pos += used == 0 ? count : used;  // a refused run is not offered again
        return stat;
    }
    // If a frame ends at index 9 of 20 bytes, *pos moves by 10 and the caller offers the other 10
    // in its next call. When no frame completes, all bytes count as consumed and the status of the
    // last one is returned.
    E_UlkaStat stat = ULKA_STAT_NOT_READY;
    for (uint32_t i = 0; i < count; ++i) {
        stat = channel->protoOps.Parse(&channel->parse, bytes[i], frame, frameLen);
        if (stat == ULKA_STAT_OK) {
            *pos += i + 1;
            return stat;
        }
    }
    *pos += count;
    return stat;
}

// For UART channels only, as it needs msgBuff. Handles every frame found in bytes, and a frame
// that cannot be unpacked or queued is dropped without stopping the rest. The return value is that
// of the last parsing step, so a whole frame followed by the start of another does not give OK
// even though the first was queued.
E_UlkaStat UlkaChannel_RecvProcess(T_ChannelItem *channel, const uint8_t *bytes, uint32_t count) {
    if (channel == nullptr || bytes == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_RecvProcess param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    E_UlkaStat stat = ULKA_STAT_NOT_READY;
    uint32_t i = 0;
    while (i < count) {
        uint8_t *frame = nullptr;
        uint32_t frameLen = 0;
        // The start and the remaining count are computed from i before the call, which then
        // advances i itself. This is why continue below cannot loop on the same bytes.
        stat = NextFrame(channel, bytes + i, count - i, &i, &frame, &frameLen);
        if (stat != ULKA_STAT_OK) {
            continue;
        }
        T_CmdInfo info;
        std::memset(&info, 0, sizeof(info));
        // The payload is unpacked right behind the space for the descriptor, so one contiguous
        // block can be posted without copying the data again. msgBuff has bufLen bytes there, so a
        // dataLen equal to bufLen is still accepted.
        uint8_t *data = channel->msgBuff + sizeof(T_CmdInfo);
        if (channel->protoOps.Unpack(channel->protocolHandle, frame, &info, data) != ULKA_STAT_OK) {
            ULKA_LOG_INFO(kModule, "protocol unpack error");
            continue;
        }
        if (info.dataLen > channel->bufLen) {
            // The descriptor would promise more bytes than follow it in the queue.
            ULKA_LOG_WARN(kModule, "unpack data length error:%u", static_cast<unsigned>(info.dataLen));
            continue;
        }
        // Filled in here so that a reader of the shared queue can tell which channel the frame
        // came from.
        info.channelId = channel->channelId;
        std::memcpy(channel->msgBuff, &info, sizeof(info));
        if (UlkaMsgq_Send(s_chn.msgQueuePointer, channel->msgBuff,
                          static_cast<uint32_t>(sizeof(T_CmdInfo)) + info.dataLen,
                          ULKA_CHANNEL_MSGQ_SEND_TIMEOUT_MS) != ULKA_STAT_OK) {
            ULKA_LOG_WARN(kModule, "msg send error");
        }
    }
    return stat;
}

// Returns at most one frame per call and keeps the unread rest of a device read in the protocol
// handle. If one read brings 1000 bytes holding frames of 400 and 600, the first call returns with
// readPos at 400, and the second delivers the other frame without touching the device. Calls for
// the same channel must not overlap, since readPos and recvLen are shared between them.
E_UlkaStat UlkaChannel_BigDataRecv(T_ChannelItem *channel, T_CmdInfo *info, uint8_t *data) {
    if (channel == nullptr || info == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaChannel_CommonRecv param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // Requires that the protocol chosen for a bulk channel's id uses T_UsbmcProtocolHandle as its
    // handle; the cast does not check it.
    T_UsbmcProtocolHandle *ahead = static_cast<T_UsbmcProtocolHandle *>(channel->protocolHandle);
    if (ahead->recvLen == 0) {
        uint32_t len = channel->bufLen;
        E_UlkaStat stat = channel->devOps.ReadData(&channel->halObj, ahead->recvBuff, &len);
        if (stat != ULKA_STAT_OK) {
            ULKA_LOG_WARN(kModule, "hal read error");
            return stat;
        }
        if (len == 0) {
            ULKA_LOG_WARN(kModule, "hal read error");
            return ULKA_STAT_NOT_READY;
        }
        ahead->recvLen = len > channel->bufLen ? channel->bufLen : len;
        ahead->readPos = 0;
    }
    E_UlkaStat stat = ULKA_STAT_NOT_READY;
    uint8_t *frame = nullptr;
    uint32_t frameLen = 0;
    while (ahead->readPos < ahead->recvLen) {
        stat = NextFrame(channel, ahead->recvBuff + ahead->readPos, ahead->recvLen - ahead->readPos, &ahead->readPos,
                         &frame, &frameLen);
        if (stat == ULKA_STAT_OK) {
            break;
        }
    }
    // Setting recvLen to 0 is what makes the next call read the device again. It happens as soon
    // as the last byte is consumed, even when that byte completed a frame.
    if (ahead->readPos >= ahead->recvLen) {
        ahead->readPos = 0;
        ahead->recvLen = 0;
    }
    // Every parser status other than OK is reported as not ready. By then the whole read has been
    // consumed, so calling again fetches new bytes.
    if (stat != ULKA_STAT_OK) {
        return ULKA_STAT_NOT_READY;
    }
    stat = channel->protoOps.Unpack(channel->protocolHandle, frame, info, data);
    // The frame has already been consumed, so a failed unpack loses it and the next call goes on
    // with the bytes after it.
    if (stat != ULKA_STAT_OK) {
        ULKA_LOG_INFO(kModule, "protocol unpack error");
    }
    return stat;
}

void UlkaChannel_Task(void *arg) {
    (void)arg;
    s_chn.ulkaChannelWorkStep++;
    // Thins out the root task's passes: at a frequency of 4000, every is 4 and the channels are
    // polled on steps 4, 8, 12 and so on. Below 1000 the quotient is 0 and the function returns,
    // which also avoids a modulo by zero.
    uint32_t every = UlkaCore_GetRootTaskFreq() / 1000;
    if (every == 0 || s_chn.ulkaChannelWorkStep % every != 0) {
        return;
    }
    // Polled from a copy: a device read and a queue post must not hold the list lock.
    T_ChannelItem *polled[ULKA_CHANNEL_LIST_MAX];
    uint32_t n = 0;
    if (!LockLists()) {
        return;
    }
    for (T_ListNode *p = s_chn.chnListItem.head.next; p != &s_chn.chnListItem.head && n < ULKA_CHANNEL_LIST_MAX;
         p = p->next) {
        polled[n++] = ItemOf(p);
    }
    // The copied pointers outlive the lock because channels are closed only by
    // UlkaChannel_ChannelListDeinit, and UlkaChannel_DeinitInstance takes this task out of the
    // work list before calling it.
    UnlockLists();
    for (uint32_t i = 0; i < n; ++i) {
        // An error on one channel is only logged, so the channels after it still get their turn.
        if (polled[i]->Recv(polled[i], nullptr, nullptr) != ULKA_STAT_OK) {
            ULKA_LOG_WARN(kModule, "channel recv error");
        }
    }
}

// ReleaseSession is optional in a protocol; one without it has nothing to release, which counts as
// success.
E_UlkaStat UlkaChannel_ReleaseRequest(T_ChannelItem *channel, const T_CmdInfo *info) {
    if (channel == nullptr || info == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    if (channel->protoOps.ReleaseSession == nullptr) {
        return ULKA_STAT_OK;
    }
    return channel->protoOps.ReleaseSession(channel->protocolHandle, info);
}
