// SDK frame protocol (start byte 0xAA) of the flight-controller serial link: a CRC16 over the
// 12-byte header, a CRC32 over the frame, optional AES-256 of the payload, and a session table
// through which acknowledgements, which carry no command, are matched to their requests.
#ifndef ULKA_PROTOCOL_SDK_H
#define ULKA_PROTOCOL_SDK_H

#include "link/platform_tables.h"
#include "link/internal/protocol.h"

#define ULKA_SDK_FRAME_SOF 0xAA
#define ULKA_SDK_HEADER_LEN 12
#define ULKA_SDK_CRC32_LEN 4
#define ULKA_SDK_FRAME_MAX_LEN 1023  // the largest 10-bit length
#define ULKA_SDK_SESSION_COUNT 30    // sessions 2 to 31; 0 is "no acknowledgement", 1 is unused
#define ULKA_SDK_FIRST_SESSION_ID 2
#define ULKA_SDK_KEY_TEXT_LEN 64     // 32 key bytes as hexadecimal pairs

typedef struct {
    uint8_t sessionId;  // fixed: entry i holds i + 2
    uint8_t inUse;
    uint8_t cmdSet;
    uint8_t cmdId;
    uint16_t seqNum;
} T_SdkSessionItem;

// Per-channel state. Pack runs under the channel's send lock and Unpack on the root task, so
// the table has its own lock; it is taken last, after any lock of the channel or the engine.
typedef struct {
    T_SdkSessionItem sessionTable[ULKA_SDK_SESSION_COUNT];
    T_UlkaMutexHandle sessionMutex;
} T_SdkProtocolHandle;

E_UlkaStat UlkaProtocol_sdkInit(void **handle);
E_UlkaStat UlkaProtocol_sdkDeinit(void *handle);
E_UlkaStat UlkaProtocol_sdkPack(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                                const T_CmdInfo *cmdInfo, const uint8_t *data);
E_UlkaStat UlkaProtocol_sdkParse(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen);
E_UlkaStat UlkaProtocol_sdkParseChunk(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                      uint8_t **frame, uint32_t *frameLen);
// A request's dataLen counts two bytes more than its data (the frame length less 16): the
// flight controller's push handlers rely on it.
E_UlkaStat UlkaProtocol_sdkUnpack(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data);
E_UlkaStat UlkaProtocol_sdkGetLen(const uint8_t *frame, uint32_t *frameLen);
// Exactly 64 hexadecimal characters, else ULKA_STAT_ERR_PARAM and the key is left as it was.
// One key for the whole process, shared by every SDK channel.
E_UlkaStat UlkaProtocol_setSdkKey(const char *key);
// Frees the in-use session of a request (same sequence number, command set and id) whose
// acknowledgement will never be unpacked: without it, 30 lost acknowledgements would leave no
// session for any request that wants one.
E_UlkaStat UlkaProtocol_sdkReleaseSession(void *handle, const T_CmdInfo *cmdInfo);

#endif  // ULKA_PROTOCOL_SDK_H
