// One table of operations per frame protocol, so that a channel packs, assembles and unpacks
// frames without knowing which protocol it carries; and the fixed map from channel to protocol.
#ifndef ULKA_PROTOCOL_H
#define ULKA_PROTOCOL_H

#include "link/ulka_types.h"

// Per-channel assembler state. parseBuffLen is the capacity of parseBuff: the assemblers never
// store a byte past it, so it must be set to the size of the buffer given.
typedef struct {
    uint8_t *parseBuff;
    uint32_t parseIndex;    // bytes of the current frame stored; 0 while waiting for a start
    uint32_t parseBuffLen;  // capacity of parseBuff in bytes
} T_CmdParse;

// Creates the protocol's per-channel state and stores it in *handle.
typedef E_UlkaStat (*Protocol_Init)(void **handle);
typedef E_UlkaStat (*Protocol_Deinit)(void *handle);
// Writes one whole frame into buf (bufSize bytes) and its length into *frameLen. A frame that
// would not fit is refused before anything is written.
typedef E_UlkaStat (*Protocol_Pack)(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                                    const T_CmdInfo *cmdInfo, const uint8_t *data);
// Feeds one received byte. ULKA_STAT_OK: *frame points at a checked frame inside parseBuff,
// valid until the next byte is fed; ULKA_STAT_NOT_READY: more bytes needed; ULKA_STAT_ERR: the
// byte was dropped or the frame so far discarded.
typedef E_UlkaStat (*Protocol_Parse)(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen);
// Fills a descriptor from a frame the assembler handed out and copies its data bytes. The frame
// may be changed in place (decryption).
typedef E_UlkaStat (*Protocol_Unpack)(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data);
// The whole frame's length as its header gives it, unchecked.
typedef E_UlkaStat (*Protocol_GetFrameLen)(const uint8_t *frame, uint32_t *frameLen);
typedef E_UlkaStat (*Protocol_SetAppKey)(const char *key);
// Gives back whatever the protocol holds for a request that will never be acknowledged; the
// command engine calls it when a wait ends in a time-out or the request failed to go out. The
// descriptor is the request as it was sent (channel and sequence number filled in).
// ULKA_STAT_OK when something was released, ULKA_STAT_ERR when nothing was held.
typedef E_UlkaStat (*Protocol_ReleaseSession)(void *handle, const T_CmdInfo *cmdInfo);
// Feeds a run of received bytes with exactly the outcome of feeding them to Parse one by one (the
// same frames, rejections, log lines and assembler state), but searches for a start with memchr
// and checks a header once. Stops after the byte that completes a frame; *used is the number of
// bytes consumed. Returns what Parse would have returned for the last byte consumed
// (ULKA_STAT_NOT_READY when no byte was given).
typedef E_UlkaStat (*Protocol_ParseChunk)(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                          uint8_t **frame, uint32_t *frameLen);

typedef struct {
    E_ProtocolType type;
    Protocol_Init Init;
    Protocol_Deinit Deinit;
    Protocol_Pack Pack;
    Protocol_Parse Parse;
    Protocol_Unpack Unpack;
    Protocol_GetFrameLen GetFrameLen;
    Protocol_SetAppKey SetKey;                  // null: the protocol has no key
    Protocol_ReleaseSession ReleaseSession;     // null: the protocol keeps nothing per request
    Protocol_ParseChunk ParseChunk;             // null: bytes go to Parse one by one
} T_ProtocolOps;

// Copies frame bytes with the C library's memcpy. A length taken from a 10-bit field lets GCC
// bound the copy and inline it as `rep movs`, whose start-up alone costs more than the library's
// copy of a whole short frame; called from another unit, the bound stays out of sight.
void UlkaProtocol_copyFrameBytes(uint8_t *to, const uint8_t *from, uint32_t count);

// Copies the row of a protocol type; ULKA_STAT_ERR for a type without one (PROTOCOL_RAW).
E_UlkaStat UlkaProtocol_getProtocolOps(E_ProtocolType type, T_ProtocolOps *protocolOps);
// The row of the protocol that a channel id carries.
E_UlkaStat UlkaChannel_GetProtoOps(uint32_t channelId, T_ProtocolOps *protocolOps);

#endif  // ULKA_PROTOCOL_H
