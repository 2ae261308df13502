// USB multi-channel frame protocol of the USB bulk interfaces: a 20-byte header that names a
// USB channel number, which is mapped to and from the command set and id that modules use.
// No check value; frames may carry far more data than the serial frames.
#ifndef ULKA_PROTOCOL_USBMC_H
#define ULKA_PROTOCOL_USBMC_H

#include "link/internal/protocol.h"

#define ULKA_USBMC_HEADER_LEN 20
#define ULKA_USBMC_RECV_BUFF_SIZE 0x80000

// Per-channel state: the bulk channel's read-ahead, kept here for the channel's reads; the
// protocol's own operations do not touch it.
typedef struct {
    uint8_t *recvBuff;  // ULKA_USBMC_RECV_BUFF_SIZE bytes
    uint32_t recvLen;   // bytes read into recvBuff
    uint32_t readPos;   // next byte to parse
} T_UsbmcProtocolHandle;

E_UlkaStat UlkaProtocol_usbmcInit(void **handle);
E_UlkaStat UlkaProtocol_usbmcDeinit(void *handle);
// A command without a USB channel number, or more data than the buffer holds, is refused.
E_UlkaStat UlkaProtocol_usbmcPack(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                                  const T_CmdInfo *cmdInfo, const uint8_t *data);
// Never reports bad input: a wrong magic, a header length below 20 or a frame longer than the
// assembler's buffer drops the bytes stored so far, and the search starts again.
E_UlkaStat UlkaProtocol_usbmcParse(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen);
E_UlkaStat UlkaProtocol_usbmcParseChunk(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                        uint8_t **frame, uint32_t *frameLen);
// Takes only frames the assembler handed out; leaves the descriptor's other fields as they were.
E_UlkaStat UlkaProtocol_usbmcUnpack(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data);
E_UlkaStat UlkaProtocol_usbmcGetLen(const uint8_t *frame, uint32_t *frameLen);

E_UlkaStat UlkaProtocol_usbmcGetChnIdFromCmd(uint32_t *chnId, uint8_t cmdSet, uint8_t cmdId);
E_UlkaStat UlkaProtocol_usbmcGetCmdFromChnId(uint32_t chnId, uint8_t *cmdSet, uint8_t *cmdId);

#endif  // ULKA_PROTOCOL_USBMC_H
