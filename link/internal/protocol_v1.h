// V1 frame protocol (start byte 0x55) of the USB ACM link: sender and receiver in every frame,
// the command in acknowledgements too, a CRC8 over the first three bytes and a CRC16 over the
// frame; no encryption and no per-channel state (the handle may be null).
#ifndef ULKA_PROTOCOL_V1_H
#define ULKA_PROTOCOL_V1_H

#include "link/internal/protocol.h"

#define ULKA_V1_FRAME_SOF 0x55
#define ULKA_V1_HEADER_LEN 11
#define ULKA_V1_FRAME_OVERHEAD 13   // header and CRC16
#define ULKA_V1_FRAME_MAX_LEN 1023  // the largest 10-bit length
#define ULKA_V1_MAX_DATA_LEN (ULKA_V1_FRAME_MAX_LEN - ULKA_V1_FRAME_OVERHEAD)
#define ULKA_V1_VERSION 1

E_UlkaStat UlkaProtocol_v1Init(void **handle);
E_UlkaStat UlkaProtocol_v1Deinit(void *handle);
// More than 1010 data bytes cannot be framed: ULKA_STAT_ERR_OUT_OF_RANGE, nothing written.
E_UlkaStat UlkaProtocol_v1Pack(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                               const T_CmdInfo *cmdInfo, const uint8_t *data);
E_UlkaStat UlkaProtocol_v1Parse(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen);
E_UlkaStat UlkaProtocol_v1ParseChunk(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                     uint8_t **frame, uint32_t *frameLen);
// Checks no CRC and no start byte: the frame comes from the assembler, or from a caller that
// walks frames packed back to back and has checked that the frame lies inside its bytes.
E_UlkaStat UlkaProtocol_v1Unpack(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data);
E_UlkaStat UlkaProtocol_v1GetLen(const uint8_t *frame, uint32_t *frameLen);

#endif  // ULKA_PROTOCOL_V1_H
