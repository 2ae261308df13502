/*
 * Forwards calls to the root task, the channels and the command engine, often reducing their
 * status codes to a bool. init brings the three up in that order; deinit stops the engine first,
 * so that the channels outlive the senders writing through them. The object itself keeps just the
 * sender id and two plugged flags, while the engine comes from UlkaCommand_GetInstance.
 */
#include "link/linker.h"

#include "link/internal/command.h"
#include "link/logger.h"
#include "link/internal/root_task.h"

namespace KRO {
namespace ULKA {

static const char *const kModule = "KRO_LINKER";

// Holds while each atomic is as small as its value and the class has no virtual functions; another
// field or a virtual destructor would stop the build here.
static_assert(sizeof(Linker) == 3, "three single-byte fields");

Linker::Linker(uint8_t defaultSenderId) : senderId(defaultSenderId), uartPlugged(false), usbPlugged(false) {}

// The result is dropped: if the engine cannot stop, the channels stay open after this object is
// gone.
Linker::~Linker() { deinit(); }

// A failed stage returns at once and leaves the earlier ones running; nothing is undone here.
bool Linker::init() {
    E_UlkaStat stat = UlkaCore_RootTaskInit();
    if (stat != ULKA_STAT_OK) {
        UlkaLogger_Log(kModule, ULKA_LOGGER_CONSOLE_LOG_LEVEL_WARNING,
                       "[Warn]-[%s:%d]Root Task Init Error!, Error Code : %d\n", "init", __LINE__,
                       static_cast<int>(stat));
        return false;
    }
    stat = UlkaChannel_InitInstance();
    if (stat != ULKA_STAT_OK) {
        UlkaLogger_Log(kModule, ULKA_LOGGER_CONSOLE_LOG_LEVEL_WARNING,
                       "[Warn]-[%s:%d]Channel Task Init Error!, Error Code : %d\n", "init", __LINE__,
                       static_cast<int>(stat));
        return false;
    }
    stat = UlkaCommand_InitInstance();
    if (stat != ULKA_STAT_OK) {
        UlkaLogger_Log(kModule, ULKA_LOGGER_CONSOLE_LOG_LEVEL_WARNING, "[Warn]-[%s:%d]Command Task Init Error!", "init",
                       __LINE__);
        return false;
    }
    return true;
}

bool Linker::deinit() {
    if (UlkaCommand_DeInit(UlkaCommand_GetInstance()) != ULKA_STAT_OK) {
        // A sender still inside a write uses its channel's buffers and locks: they stay.
        UlkaLogger_Log(kModule, ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR,
                       "[Error]-[%s:%d]Command Task Deinit Error!, channels kept\n", "deinit", __LINE__);
        return false;
    }
    // Received frames are unpacked on the root task with per-channel state, so it is ended before
    // the channels are torn down.
    UlkaCore_RootTaskDeInit();
    UlkaChannel_DeinitInstance();
    uartPlugged = false;
    usbPlugged = false;
    return true;
}

bool Linker::addUartChannel(const char *device, uint32_t baudRate, E_ChannelIDType channelId) {
    bool ok = UlkaChannel_InitUartChannel(device, baudRate, channelId) == ULKA_STAT_OK;
    // The flag follows the latest attempt: a failed second try on an id clears what an earlier
    // success set. Other ids leave both flags alone.
    if (channelId == FC_UART_CHANNEL_ID) {
        uartPlugged = ok;
    } else if (channelId == USB_ACM_CHANNEL_ID) {
        usbPlugged = ok;
    }
    return ok;
}

// Touches no flag: isUSBPlugged speaks of the ACM serial channel, not of the bulk channels.
bool Linker::addUSBBulkChannel(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                               E_ChannelIDType channelId) {
    return UlkaChannel_InitUSBBulkChannel(pid, vid, num, epIn, epOut, channelId) == ULKA_STAT_OK;
}

E_UlkaStat Linker::send(T_CmdInfo *cmdInfo, const uint8_t *cmdData) { return UlkaCommand_Send(cmdInfo, cmdData); }

void Linker::sendAsync(T_CmdInfo *cmdInfo, const uint8_t *cmdData, Command_SendCallback func, void *userData,
                       uint32_t timeOut, uint16_t retryTimes) {
    UlkaCommand_SendAsync(UlkaCommand_GetInstance(), cmdInfo, cmdData, func, userData, timeOut, retryTimes);
}

E_UlkaStat Linker::sendSync(T_CmdInfo *cmdInfo, const uint8_t *cmdData, T_CmdInfo *ackInfo, uint8_t *ackData,
                            uint32_t timeOut, uint16_t retryTimes) {
    return UlkaCommand_SendSync(UlkaCommand_GetInstance(), cmdInfo, cmdData, ackInfo, ackData, timeOut, retryTimes);
}

E_UlkaStat Linker::sendAck(const T_CmdInfo *cmdInfo, const uint8_t *ackData, uint16_t dataLen) {
    return UlkaCommand_SendAckData(cmdInfo, ackData, dataLen);
}

void Linker::setKey(const char *key) { UlkaCommand_SetKey(key); }

// Changes what getLocalSenderId returns from now on; a descriptor already filled in keeps its old
// sender.
void Linker::setSenderId(uint8_t id) { senderId = id; }

uint8_t Linker::getLocalSenderId() const { return senderId; }

bool Linker::isUartPlugged() const { return uartPlugged; }

bool Linker::isUSBPlugged() const { return usbPlugged; }

bool Linker::registerCmdHandler(T_RecvCmdHandle *recvCmdHandle) {
    return UlkaCommand_RegRecvCmdHandler(UlkaCommand_GetInstance(), recvCmdHandle) == ULKA_STAT_OK;
}

bool Linker::createLiveViewTask() { return UlkaCommand_CreateLiveViewTask() == ULKA_STAT_OK; }

// True whatever happened in the engine, unlike createLiveViewTask, which reports the engine's
// status.
bool Linker::destroyLiveViewTask() {
    UlkaCommand_DestroyLiveViewTask();
    return true;
}

bool Linker::createAdvancedSensingTask() { return UlkaCommand_CreateAdvancedSensingTask() == ULKA_STAT_OK; }

bool Linker::destroyAdvancedSensingTask() {
    UlkaCommand_DestroyAdvancedSensingTask();
    return true;
}

}  // namespace ULKA
}  // namespace KRO
