// Channels: one open link with its frame protocol, in two lists (serial-type links polled by the
// root task, USB bulk links read by the engine's bulk receive tasks), and the message queue that
// carries received frames from the root task to the command engine.
#ifndef ULKA_CHANNEL_H
#define ULKA_CHANNEL_H

#include "link/internal/list.h"
#include "link/internal/msg_queue.h"
#include "link/platform_tables.h"
#include "link/internal/protocol.h"
#include "link/internal/work_list.h"

#define ULKA_CHANNEL_LIST_MAX 8
#define ULKA_CHANNEL_UART_BUF_LEN 1024u
#define ULKA_CHANNEL_LIVEVIEW_BUF_LEN 0x20000u
#define ULKA_CHANNEL_BULK_BUF_LEN 0x80000u
#define ULKA_CHANNEL_MSGQ_SIZE 8192u
// A frame waits this long for room in the message queue before it is dropped.
#define ULKA_CHANNEL_MSGQ_SEND_TIMEOUT_MS 1000u

typedef struct _ChannelItem T_ChannelItem;
typedef E_UlkaStat (*T_ChannelSendFunc)(T_ChannelItem *channel, const T_CmdInfo *info, const uint8_t *data);
typedef E_UlkaStat (*T_ChannelRecvFunc)(T_ChannelItem *channel, T_CmdInfo *info, uint8_t *data);

struct _ChannelItem {
    T_ListNode node;
    const char *name;    // "UART" or "USB_BULK", also the kind its device operations belong to
    uint32_t channelId;  // E_ChannelIDType, unique within its list
    uint16_t seqNum;     // the last sequence number handed out
    uint32_t bufLen;
    uint8_t *sendBuff;  // every frame is packed here under sendMutex
    T_ProtocolOps protoOps;
    T_HalObj halObj;
    T_HalOps devOps;
    T_UlkaMutexHandle sendMutex;
    T_UlkaMutexHandle seqMutex;
    T_ChannelSendFunc Send;
    T_ChannelRecvFunc Recv;
    T_CmdParse parse;  // its buffer holds bufLen bytes
    void *protocolHandle;
    // Serial-type channels only, both used by the root task alone: what one device read
    // delivers, and one received frame as posted (its descriptor, then its data).
    uint8_t *readBuff;
    uint8_t *msgBuff;
};

typedef struct {
    T_ListNode head;
    uint32_t count;
} T_ChannelList;

E_UlkaStat UlkaChannel_InitInstance(void);
E_UlkaStat UlkaChannel_DeinitInstance(void);

E_UlkaStat UlkaChannel_InitUartChannel(const char *port, uint32_t baudRate, E_ChannelIDType channelId);
E_UlkaStat UlkaChannel_InitUSBBulkChannel(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                                          E_ChannelIDType channelId);

// The record stays valid until UlkaChannel_DeinitInstance: no single channel is ever closed.
E_UlkaStat UlkaChannel_GetChannelItemByChnId(T_ChannelList *list, uint32_t channelId, T_ChannelItem **item);
T_ChannelList *UlkaChannel_GetListInstance(void);
T_ChannelList *UlkaChannel_GetBigDataListInstance(void);
T_Msgq *UlkaChannel_GetMsgqInstance(void);

E_UlkaStat UlkaChannel_GetSeqNum(T_ChannelItem *channel, uint16_t *seqNum);
E_UlkaStat UlkaChannel_AddChannel(T_ChannelItem *channel, T_ChannelList *list);
E_UlkaStat UlkaChannel_ChannelListInit(T_ChannelList *list);
E_UlkaStat UlkaChannel_ChannelListDeinit(T_ChannelList *list);
E_UlkaStat UlkaChannel_ChannelTaskInit(void);
E_UlkaStat UlkaChannel_ChannelTaskDeinit(void);
E_UlkaStat UlkaChannel_MsgQueueInit(void);
E_UlkaStat UlkaChannel_MsgQueueDeinit(void);

// Send and receive routines, reached through the record's Send and Recv.
E_UlkaStat UlkaChannel_CommonSend(T_ChannelItem *channel, const T_CmdInfo *info, const uint8_t *data);
E_UlkaStat UlkaChannel_CommonRecv(T_ChannelItem *channel, T_CmdInfo *info, uint8_t *data);
E_UlkaStat UlkaChannel_BigDataSend(T_ChannelItem *channel, const T_CmdInfo *info, const uint8_t *data);
E_UlkaStat UlkaChannel_BigDataRecv(T_ChannelItem *channel, T_CmdInfo *info, uint8_t *data);
E_UlkaStat UlkaChannel_RecvProcess(T_ChannelItem *channel, const uint8_t *bytes, uint32_t count);
// The root task's routine: polls every serial-type channel once.
void UlkaChannel_Task(void *arg);

// Gives back what the protocol holds for a request whose wait has ended (the SDK session).
E_UlkaStat UlkaChannel_ReleaseRequest(T_ChannelItem *channel, const T_CmdInfo *info);

#endif  // ULKA_CHANNEL_H
