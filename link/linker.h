// The interface layer's door into the link core: start and stop, channels, sends, handler
// tables and the bulk receive tasks. It remembers the sender id this program puts in its
// frames and whether the flight-controller and USB ACM serial channels came up.
#ifndef ULKA_LINKER_H
#define ULKA_LINKER_H

#include <atomic>

#include "link/platform_tables.h"
#include "link/ulka_types.h"

namespace KRO {
namespace ULKA {

class Linker {
public:
    explicit Linker(uint8_t defaultSenderId);
    ~Linker();
    Linker(const Linker &) = delete;
    Linker &operator=(const Linker &) = delete;

    // Root task, then channels and their queue, then the command engine; false at the first
    // stage that fails, whose warning is logged.
    bool init();
    // False when the engine could not stop because a sender is still inside it (stuck in a
    // device write): the channels it uses stay open, and a later deinit may finish the job.
    bool deinit();

    // The flight-controller and USB ACM ids set their plugged flag to the result.
    bool addUartChannel(const char *device, uint32_t baudRate, E_ChannelIDType channelId);
    bool addUSBBulkChannel(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                           E_ChannelIDType channelId);

    // The caller fills the descriptor (sender normally getLocalSenderId()); the engine adds the
    // channel id and the sequence number.
    E_UlkaStat send(T_CmdInfo *cmdInfo, const uint8_t *cmdData);
    // The outcome comes only through the callback, at once on this thread when the send fails.
    void sendAsync(T_CmdInfo *cmdInfo, const uint8_t *cmdData, Command_SendCallback func, void *userData,
                   uint32_t timeOut, uint16_t retryTimes);
    // ackData must hold the largest answer, 1024 bytes.
    E_UlkaStat sendSync(T_CmdInfo *cmdInfo, const uint8_t *cmdData, T_CmdInfo *ackInfo, uint8_t *ackData,
                        uint32_t timeOut, uint16_t retryTimes);
    E_UlkaStat sendAck(const T_CmdInfo *cmdInfo, const uint8_t *ackData, uint16_t dataLen);

    void setKey(const char *key);
    void setSenderId(uint8_t senderId);
    uint8_t getLocalSenderId() const;
    bool isUartPlugged() const;
    bool isUSBPlugged() const;

    // The items of the table must stay valid while it is registered; the record itself is copied.
    bool registerCmdHandler(T_RecvCmdHandle *recvCmdHandle);

    bool createLiveViewTask();
    bool destroyLiveViewTask();
    bool createAdvancedSensingTask();
    bool destroyAdvancedSensingTask();

private:
    // Read from every thread, written by the start-up and the version handshake.
    std::atomic<uint8_t> senderId;
    std::atomic<bool> uartPlugged;
    std::atomic<bool> usbPlugged;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_LINKER_H
