// The command engine: routes commands to channels, keeps requests waiting for their
// acknowledgements with resends and time-outs, and hands received requests to the handler
// tables that modules register.
#ifndef ULKA_COMMAND_H
#define ULKA_COMMAND_H

#include "link/internal/channel.h"
#include "link/platform_tables.h"
#include "link/ulka_types.h"

#define ULKA_CMD_DATA_MAX 1024u
#define ULKA_CMD_HANDLE_LIST_MAX 32u
#define ULKA_CMD_WAIT_ACK_MAX 32u
#define ULKA_CMD_SEND_POLL_MS 10u
// Added to a synchronous send's own retries before its wait is given up.
#define ULKA_CMD_SYNC_WAIT_MARGIN_MS 1000u
// How long a stop waits for senders still inside the engine.
#define ULKA_CMD_DEINIT_USERS_WAIT_MS 10000u

typedef struct {
    uint8_t encKey[32];
} T_CmdInitConf;

typedef struct {
    bool isValid;
    uint32_t sendTimeStamp;  // millisecond clock at the last transmission
    uint32_t timeOut;        // milliseconds per try
    uint16_t retryTimes;     // resends left
    T_CmdInfo sendInfo;      // as sent, with its channel and sequence number
    uint8_t sendData[ULKA_CMD_DATA_MAX];
    Command_SendCallback callback;
    void *userData;
    uint32_t claim;  // tells one claim of the slot from the next
    bool sending;    // its first transmission is still being written: nothing to time or resend yet
} T_CmdWaitAckItem;

// Lock order, outermost first: recvCmdHandleListMutex, waitAckItemMutex, a command line's send
// gate (taken with a deadline), its channel's sendMutex, its seqMutex. The channel-list lock is a leaf: held for a lookup only. Request handlers run
// under recvCmdHandleListMutex; completion and time-out callbacks run with no engine lock held.
// No frame is written under waitAckItemMutex: a slot is claimed under it and the frame then
// written under its channel's sendMutex alone, so a link whose device stops draining holds up
// only the senders of that link.
struct _CommandHandle {
    T_CmdInitConf conf;
    uint8_t recvDataBuff[ULKA_CMD_DATA_MAX];
    T_RecvCmdHandle recvCmdHandleList[ULKA_CMD_HANDLE_LIST_MAX];
    uint16_t recvCmdHandleListCount;
    T_UlkaMutexHandle waitAckItemMutex;
    T_UlkaMutexHandle recvCmdHandleListMutex;
    T_CmdWaitAckItem waitAckItem[ULKA_CMD_WAIT_ACK_MAX];
};

// The pipeline stack's start and stop; the stack answers 0 on success.
typedef int (*T_KivStackOp)(void);

E_UlkaStat UlkaCommand_InitInstance(void);
E_UlkaStat UlkaCommand_Init(T_CmdHandle *handle, const T_CmdInitConf *conf);
// Stops the engine's tasks, completes every request still waiting with ULKA_STAT_ERR and waits
// for the senders inside the engine to leave before its locks go.
E_UlkaStat UlkaCommand_DeInit(T_CmdHandle *handle);
T_CmdHandle *UlkaCommand_GetInstance(void);

E_UlkaStat UlkaCommand_Send(T_CmdInfo *info, const uint8_t *data);
E_UlkaStat UlkaCommand_BigDataSend(T_CmdInfo *info, const uint8_t *data);
E_UlkaStat UlkaCommand_Resend(const T_CmdInfo *info, const uint8_t *data);
void UlkaCommand_SendAsync(T_CmdHandle *handle, T_CmdInfo *info, const uint8_t *data, Command_SendCallback callback,
                           void *userData, uint32_t timeOut, uint16_t retryTimes);
E_UlkaStat UlkaCommand_SendSync(T_CmdHandle *handle, T_CmdInfo *info, const uint8_t *data, T_CmdInfo *ackInfo,
                                uint8_t *ackData, uint32_t timeOut, uint16_t retryTimes);
E_UlkaStat UlkaCommand_SendAckData(const T_CmdInfo *reqInfo, const uint8_t *data, uint16_t dataLen);
E_UlkaStat UlkaCommand_SetKey(const char *key);

E_UlkaStat UlkaCommand_GetChannelItemByAddr(uint32_t addr, T_ChannelItem **item);
E_UlkaStat UlkaCommand_GetBigDataChannelItemByAddr(uint32_t addr, T_ChannelItem **item);

E_UlkaStat UlkaCommand_RegRecvCmdHandler(T_CmdHandle *handle, const T_RecvCmdHandle *recvCmdHandle);
E_UlkaStat UlkaCommand_DealCmd(T_CmdHandle *handle, const T_CmdInfo *info, const uint8_t *data);

E_UlkaStat UlkaCommand_CreateLiveViewTask(void);
E_UlkaStat UlkaCommand_DestroyLiveViewTask(void);
E_UlkaStat UlkaCommand_CreateAdvancedSensingTask(void);
E_UlkaStat UlkaCommand_DestroyAdvancedSensingTask(void);
E_UlkaStat UlkaCommand_CheckLiveViewChannel(void);

// The pipeline library registers its start and stop here before its first pipeline starts the
// stack, so the link core needs no link dependency on it.
void UlkaCommand_RegKivStack(T_KivStackOp init, T_KivStackOp deinit);
E_UlkaStat UlkaCommand_CreateKivTask(void);
E_UlkaStat UlkaCommand_DestroyKivTask(void);

#endif  // ULKA_COMMAND_H
