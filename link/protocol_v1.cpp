/*
 * Builds V1 frames and recovers them from a byte stream, with a CRC8 guarding the start of the
 * header and a CRC16 guarding the whole frame. Received bytes gather in the caller's T_CmdParse,
 * one at a time or in runs, and both ways share parseIndex, which is 0 between frames. A finished
 * frame is handed out as a pointer into parseBuff, so it must be used before more bytes are fed.
 * Unpack and GetLen compute no checksum, so a frame's integrity rests on the parse step before
 * them.
 */
#include "link/internal/protocol_v1.h"

#include <cstring>

#include "link/internal/crc.h"
#include "link/logger.h"
#include "link/internal/ulka_le.h"

namespace {

const char *const kModule = "protocol";

// Byte offsets from the frame start. Length and version share bytes 1 and 2, and the sequence
// number takes bytes 6 and 7.
constexpr uint32_t kLenOffset = 1;
constexpr uint32_t kCrc8Offset = 3;
constexpr uint32_t kSenderOffset = 4;
constexpr uint32_t kReceiverOffset = 5;
constexpr uint32_t kSeqOffset = 6;
constexpr uint32_t kFlagsOffset = 8;
constexpr uint32_t kCmdSetOffset = 9;
constexpr uint32_t kCmdIdOffset = 10;
constexpr uint32_t kCrc16Len = 2;
constexpr uint32_t kMaxParseLen = 1024;

// The word at offset 1 holds the length in its low 10 bits, so at most 1023, and the version in
// the 6 bits above.
constexpr uint16_t kLenMask = 0x03FF;
constexpr uint8_t kVersionShift = 10;

// The length counts the whole frame, header and CRC16 included. Bytes 1 and 2 must already be
// present.
uint32_t FrameLen(const uint8_t *frame) { return UlkaLe_Get16(frame + kLenOffset) & kLenMask; }

}  // namespace

// The codec keeps no state of its own, so a null handle is the normal result and the other
// functions ignore theirs.
E_UlkaStat UlkaProtocol_v1Init(void **handle) {
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaProtocol_v1Deinit(void *handle) {
    (void)handle;
    return ULKA_STAT_OK;
}

// Needs a non-null data pointer even when dataLen is 0. On an error neither buf nor frameLen is
// written.
E_UlkaStat UlkaProtocol_v1Pack(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                               const T_CmdInfo *cmdInfo, const uint8_t *data) {
    (void)handle;
    if (buf == nullptr || frameLen == nullptr || cmdInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_v1Pack param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // The 10-bit length cannot hold a longer frame.
    if (cmdInfo->dataLen > ULKA_V1_MAX_DATA_LEN || cmdInfo->dataLen + ULKA_V1_FRAME_OVERHEAD > bufSize) {
        ULKA_LOG_WARN(kModule, "frame length error");
        return ULKA_STAT_ERR_OUT_OF_RANGE;
    }
    // The sum cannot wrap, because dataLen was held to its maximum before it was added to
    // anything.
    const uint32_t len = cmdInfo->dataLen + ULKA_V1_FRAME_OVERHEAD;
    *frameLen = len;

    buf[0] = ULKA_V1_FRAME_SOF;
    // If the version were 1, a 20-byte frame would give 20 | 1024 = 0x0414, stored as 0x14 then
    // 0x04.
    UlkaLe_Put16(buf + kLenOffset, static_cast<uint16_t>(len | (ULKA_V1_VERSION << kVersionShift)));
    // Covers only the three bytes before it, so they must be written first. It lets a receiver
    // reject a damaged length after four bytes instead of waiting for a body that may never come.
    buf[kCrc8Offset] = UlkaCrc_crc8Calc(buf, kCrc8Offset);
    // Bit 7 is the packet type, bits 5 and 6 needAck, bits 0 to 3 encType; bit 4 stays 0. An ACK
    // with needAck 2 and encType 0 gives 0x80 | 0x40 = 0xC0.
    buf[kFlagsOffset] = static_cast<uint8_t>(((cmdInfo->packetType & 0x01) << 7) | ((cmdInfo->needAck & 0x03) << 5) |
                                             (cmdInfo->encType & 0x0F));
    buf[kCmdSetOffset] = cmdInfo->cmdSet;
    buf[kCmdIdOffset] = cmdInfo->cmdId;
    UlkaLe_Put16(buf + kSeqOffset, cmdInfo->seqNum);
    buf[kSenderOffset] = cmdInfo->sender;
    buf[kReceiverOffset] = cmdInfo->receiver;

    ULKA_LOG_DEBUG(kModule, "PACK - sender:0x%02X receiver:0x%02X cmdset:0x%02X cmdid:0x%02X", cmdInfo->sender,
                   cmdInfo->receiver, cmdInfo->cmdSet, cmdInfo->cmdId);

    if (cmdInfo->dataLen != 0) {
        std::memcpy(buf + ULKA_V1_HEADER_LEN, data, cmdInfo->dataLen);
    }
    // Written last, since it covers the header, the CRC8 and the payload.
    UlkaLe_Put16(buf + len - kCrc16Len, UlkaCrc_ccittCrc16Calc(buf, len - kCrc16Len));
    return ULKA_STAT_OK;
}

// Returns NOT_READY while a frame is growing, ERR when the byte is skipped or the frame rejected,
// and OK on the last byte. The outputs are set only on OK. A rejected frame is dropped whole; its
// stored bytes are not searched for another start.
E_UlkaStat UlkaProtocol_v1Parse(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen) {
    if (parse == nullptr || parse->parseBuff == nullptr || frame == nullptr || frameLen == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_v1Parse param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (parse->parseIndex == 0 && byte != ULKA_V1_FRAME_SOF) {
        return ULKA_STAT_ERR;
    }
    // Bounds the write below. From the third byte on the length check keeps the frame inside the
    // buffer, so this matters for buffers too short to get that far.
    if (parse->parseIndex >= parse->parseBuffLen) {
        parse->parseIndex = 0;
        ULKA_LOG_WARN(kModule, "protocol frame length error");
        return ULKA_STAT_ERR;
    }
    uint8_t *buf = parse->parseBuff;
    buf[parse->parseIndex++] = byte;
    if (parse->parseIndex < 3) {
        return ULKA_STAT_NOT_READY;
    }

    const uint32_t len = FrameLen(buf);
    // Byte 2 is the high half of the length word, so its upper six bits are the version.
    const uint8_t version = buf[2] >> 2;
    // The lower bound also keeps len - kCrc16Len from wrapping further down.
    if (len < ULKA_V1_FRAME_OVERHEAD || len > kMaxParseLen || len > parse->parseBuffLen || version != ULKA_V1_VERSION) {
        parse->parseIndex = 0;
        ULKA_LOG_WARN(kModule, "protocol frame length error");
        return ULKA_STAT_ERR;
    }
    // Tested once, as the fourth byte arrives.
    if (parse->parseIndex == kCrc8Offset + 1 && UlkaCrc_crc8Calc(buf, kCrc8Offset) != buf[kCrc8Offset]) {
        parse->parseIndex = 0;
        ULKA_LOG_WARN(kModule, "protocol frame crc8 error");
        return ULKA_STAT_ERR;
    }
    if (parse->parseIndex == len) {
        // Cleared before the verdict, so the next byte starts a new frame whether this one passes
        // or fails.
        parse->parseIndex = 0;
        if (UlkaCrc_ccittCrc16Calc(buf, len - kCrc16Len) != UlkaLe_Get16(buf + len - kCrc16Len)) {
            ULKA_LOG_WARN(kModule, "protocol frame crc16 error");
            return ULKA_STAT_ERR;
        }
        *frame = buf;
        *frameLen = len;
        return ULKA_STAT_OK;
    }
    return ULKA_STAT_NOT_READY;
}

// Consumes bytes until one frame is complete or the run ends. Call again from bytes + used for the
// frames that follow. The status is that of the last step, so a rejected frame followed by a good
// one returns OK.
E_UlkaStat UlkaProtocol_v1ParseChunk(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                     uint8_t **frame, uint32_t *frameLen) {
    if (parse == nullptr || parse->parseBuff == nullptr || frame == nullptr || frameLen == nullptr ||
        used == nullptr || (bytes == nullptr && count != 0)) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_v1ParseChunk param check failed");
        // Reports the whole run as used, so a caller that advances by used still moves on.
        if (used != nullptr) {
            *used = count;
        }
        return ULKA_STAT_ERR_PARAM;
    }
    constexpr uint32_t kHeadLen = kCrc8Offset + 1;  // what the byte path checks before the body
    uint8_t *buf = parse->parseBuff;
    uint32_t i = 0;
    E_UlkaStat stat = ULKA_STAT_NOT_READY;
    while (i < count) {
        if (parse->parseIndex == 0) {
            // Frames mostly follow each other: look further only when no frame starts here.
            const void *start =
                bytes[i] == ULKA_V1_FRAME_SOF ? bytes + i : std::memchr(bytes + i, ULKA_V1_FRAME_SOF, count - i);
            if (start == nullptr) {
                i = count;
                stat = ULKA_STAT_ERR;
                break;
            }
            i = static_cast<uint32_t>(static_cast<const uint8_t *>(start) - bytes);
            // A whole header in the run is checked where it lies, with the byte path's verdicts
            // at the byte where that path would give them.
            if (count - i >= kHeadLen && parse->parseBuffLen >= kHeadLen) {
                const uint8_t *h = bytes + i;
                const uint32_t len = FrameLen(h);
                if (len < ULKA_V1_FRAME_OVERHEAD || len > kMaxParseLen || len > parse->parseBuffLen ||
                    (h[2] >> 2) != ULKA_V1_VERSION) {
                    // The byte path rejects on the third byte, so three bytes are consumed and the
                    // search resumes at the fourth.
                    i += 3;
                    ULKA_LOG_WARN(kModule, "protocol frame length error");
                    stat = ULKA_STAT_ERR;
                    continue;
                }
                i += kHeadLen;
                if (UlkaCrc_crc8Calc(h, kCrc8Offset) != h[kCrc8Offset]) {
                    ULKA_LOG_WARN(kModule, "protocol frame crc8 error");
                    stat = ULKA_STAT_ERR;
                    continue;
                }
                // Counted from h, as i is already past the header: with count 30 and a frame at 5,
                // i is 9 and avail is 25.
                const uint32_t avail = count - i + kHeadLen;
                if (len <= avail) {
                    // A whole frame in the run is checked where it lies, before the copy that
                    // hands it out: the check reads bytes that are already in the cache and
                    // does not wait on the copy's stores.
                    i += len - kHeadLen;
                    // i already stands behind the frame, so a failure here drops all len bytes, as
                    // in the byte path.
                    if (UlkaCrc_ccittCrc16Calc(h, len - kCrc16Len) != UlkaLe_Get16(h + len - kCrc16Len)) {
                        ULKA_LOG_WARN(kModule, "protocol frame crc16 error");
                        stat = ULKA_STAT_ERR;
                        continue;
                    }
                    UlkaProtocol_copyFrameBytes(buf, h, len);
                    *frame = buf;
                    *frameLen = len;
                    stat = ULKA_STAT_OK;
                    break;
                }
                // The run ends inside the frame: store what it holds and wait for the rest.
                UlkaProtocol_copyFrameBytes(buf, h, avail);
                // At least kHeadLen, so the next call goes straight to the body copy and does not
                // check the header again.
                parse->parseIndex = avail;
                i = count;
                stat = ULKA_STAT_NOT_READY;
                break;
            }
        }
        if (parse->parseIndex < kHeadLen) {
            // A header cut by the end of a run goes byte by byte.
            stat = UlkaProtocol_v1Parse(parse, bytes[i++], frame, frameLen);
            if (stat == ULKA_STAT_OK) {
                break;
            }
            continue;
        }
        // The header is stored and checked, so its length holds and fits the buffer.
        const uint32_t len = FrameLen(buf);
        // The smaller of what the frame lacks and what the run holds: with len 40, 10 bytes stored
        // and 50 left, 30 are taken.
        const uint32_t take = len - parse->parseIndex < count - i ? len - parse->parseIndex : count - i;
        UlkaProtocol_copyFrameBytes(buf + parse->parseIndex, bytes + i, take);
        parse->parseIndex += take;
        i += take;
        if (parse->parseIndex < len) {
            stat = ULKA_STAT_NOT_READY;
            break;
        }
        parse->parseIndex = 0;
        if (UlkaCrc_ccittCrc16Calc(buf, len - kCrc16Len) != UlkaLe_Get16(buf + len - kCrc16Len)) {
            ULKA_LOG_WARN(kModule, "protocol frame crc16 error");
            stat = ULKA_STAT_ERR;
            continue;
        }
        *frame = buf;
        *frameLen = len;
        stat = ULKA_STAT_OK;
        break;
    }
    *used = i;
    return stat;
}

// The caller must give data room for the payload, as no capacity is passed in. addr and channelId
// are left as they were.
E_UlkaStat UlkaProtocol_v1Unpack(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data) {
    (void)handle;
    if (frame == nullptr || cmdInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_v1Unpack param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    const uint32_t len = FrameLen(frame);
    // A length below the frame's own overhead would make dataLen wrap.
    if (len < ULKA_V1_FRAME_OVERHEAD) {
        ULKA_LOG_WARN(kModule, "Unpack error:frame length error");
        return ULKA_STAT_ERR;
    }
    const uint8_t flags = frame[kFlagsOffset];
    cmdInfo->packetType = flags >> 7;
    cmdInfo->needAck = (flags >> 5) & 0x03;
    cmdInfo->encType = flags & 0x0F;
    cmdInfo->protoType = PROTOCOL_V1;
    cmdInfo->seqNum = UlkaLe_Get16(frame + kSeqOffset);
    cmdInfo->sender = frame[kSenderOffset];
    cmdInfo->receiver = frame[kReceiverOffset];
    cmdInfo->cmdSet = frame[kCmdSetOffset];
    cmdInfo->cmdId = frame[kCmdIdOffset];
    cmdInfo->dataLen = len - ULKA_V1_FRAME_OVERHEAD;
    // No header byte carries a session, so this takes a value outside the SDK range.
    cmdInfo->sessionId = 0xFF;
    if (cmdInfo->dataLen != 0) {
        UlkaProtocol_copyFrameBytes(data, frame + ULKA_V1_HEADER_LEN, cmdInfo->dataLen);
    }
    ULKA_LOG_DEBUG(kModule, "Unpack - sender:0x%02X receiver:0x%02X cmdset:0x%02X cmdid:0x%02X", cmdInfo->sender,
                   cmdInfo->receiver, cmdInfo->cmdSet, cmdInfo->cmdId);
    return ULKA_STAT_OK;
}

// Reports the length field as it stands, without a range check.
E_UlkaStat UlkaProtocol_v1GetLen(const uint8_t *frame, uint32_t *frameLen) {
    if (frame == nullptr || frameLen == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_v1GetLen param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    *frameLen = FrameLen(frame);
    return ULKA_STAT_OK;
}
