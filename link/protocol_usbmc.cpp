/*
 * Packs, finds and unpacks USBMC frames, which name a channel number instead of a command; a fixed
 * table translates between the two both ways. The little-endian header gives its own length and
 * that of the data behind it. There is no checksum, so the parsers go by the four magic bytes and
 * the length limits. Received bytes pass through the byte or the chunk parser, which share one
 * parse state, and the finished frame then goes to unpack.
 */
#include "link/internal/protocol_usbmc.h"

#include <cstring>

#include "link/logger.h"
#include "link/platform_tables.h"
#include "link/internal/ulka_le.h"

namespace {

const char *const kModule = "protocol";

// The first two bytes steer the search for a frame; the last two are compared only once the whole
// header is there.
constexpr uint8_t kMagic[4] = {0x55, 0x50, 0x05, 0x55};
constexpr uint32_t kChnOffset = 4;
constexpr uint32_t kHeaderLenOffset = 8;
constexpr uint32_t kDataLenOffset = 12;
constexpr uint32_t kSeqOffset = 16;
constexpr uint32_t kPadOffset = 18;

struct ChannelMapRow {
    uint32_t chnId;
    uint8_t cmdSet;
    uint8_t cmdId;
};

// Searched from both sides with the first match winning, so a new row needs a channel number and a
// command pair that no other row has.
const ChannelMapRow mapTable[] = {
    {0x01, 0x24, 0x13},   // perception images
    {0x51, 0x65, 0x54},   // live view
    {0x52, 0x65, 0x55},   // live view
    {0x55, 0x65, 0x56},   // live view
    {0x5A, 0x65, 0x57},   // live view
    {0x142, 0x00, 0x27},  // media file list and data
    {0x101, 0x66, 0x01},  // pipeline transport
};

}  // namespace

// An unknown command gives ULKA_STAT_ERR without a log line and leaves *chnId untouched; pack logs
// it.
E_UlkaStat UlkaProtocol_usbmcGetChnIdFromCmd(uint32_t *chnId, uint8_t cmdSet, uint8_t cmdId) {
    if (chnId == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcGetChnIdFromCmd param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    for (const ChannelMapRow &row : mapTable) {
        if (row.cmdSet == cmdSet && row.cmdId == cmdId) {
            *chnId = row.chnId;
            return ULKA_STAT_OK;
        }
    }
    return ULKA_STAT_ERR;
}

// The reverse lookup, for unpack. Both outputs keep their values when the channel is unknown.
E_UlkaStat UlkaProtocol_usbmcGetCmdFromChnId(uint32_t chnId, uint8_t *cmdSet, uint8_t *cmdId) {
    if (cmdSet == nullptr || cmdId == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcGetCmdFromChnId param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    for (const ChannelMapRow &row : mapTable) {
        if (row.chnId == chnId) {
            *cmdSet = row.cmdSet;
            *cmdId = row.cmdId;
            return ULKA_STAT_OK;
        }
    }
    return ULKA_STAT_ERR;
}

// Makes two allocations and frees the first if the second fails. *handle is set only on success.
E_UlkaStat UlkaProtocol_usbmcInit(void **handle) {
    if (handle == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcInit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_UsbmcProtocolHandle *>(UlkaOsal_Malloc(sizeof(T_UsbmcProtocolHandle)));
    if (h == nullptr) {
        ULKA_LOG_ERROR(kModule, "malloc memory for usbmc handle failed");
        return ULKA_STAT_ERR_ALLOC;
    }
    h->recvBuff = static_cast<uint8_t *>(UlkaOsal_Malloc(ULKA_USBMC_RECV_BUFF_SIZE));
    if (h->recvBuff == nullptr) {
        ULKA_LOG_ERROR(kModule, "malloc memory for usbmc recv buffer failed");
        UlkaOsal_Free(h);
        return ULKA_STAT_ERR_ALLOC;
    }
    std::memset(h->recvBuff, 0, ULKA_USBMC_RECV_BUFF_SIZE);
    h->recvLen = 0;
    h->readPos = 0;
    *handle = h;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaProtocol_usbmcDeinit(void *handle) {
    if (handle == nullptr) {
        // Init's text, kept as it is.
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcInit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_UsbmcProtocolHandle *>(handle);
    // The buffer is reached through the handle, so it must be freed first.
    UlkaOsal_Free(h->recvBuff);
    UlkaOsal_Free(h);
    return ULKA_STAT_OK;
}

// All checks come before the first write, so a refused command leaves buf and *frameLen as they
// were. data must not be null even when dataLen is 0.
E_UlkaStat UlkaProtocol_usbmcPack(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                                  const T_CmdInfo *cmdInfo, const uint8_t *data) {
    (void)handle;
    if (buf == nullptr || frameLen == nullptr || cmdInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcPack param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // The first test guards the second: with a buffer shorter than the header, the subtraction
    // would wrap to a huge limit and let the data through.
    if (bufSize < ULKA_USBMC_HEADER_LEN || cmdInfo->dataLen > bufSize - ULKA_USBMC_HEADER_LEN) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcPack failed: data length %u out of range",
                       static_cast<unsigned>(cmdInfo->dataLen));
        return ULKA_STAT_ERR_OUT_OF_RANGE;
    }
    uint32_t chnId = 0;
    if (UlkaProtocol_usbmcGetChnIdFromCmd(&chnId, cmdInfo->cmdSet, cmdInfo->cmdId) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcPack failed: unknown cmd set %d, cmd id %d", cmdInfo->cmdSet,
                       cmdInfo->cmdId);
        return ULKA_STAT_ERR;
    }
    std::memcpy(buf, kMagic, sizeof(kMagic));
    UlkaLe_Put32(buf + kChnOffset, chnId);
    UlkaLe_Put32(buf + kHeaderLenOffset, ULKA_USBMC_HEADER_LEN);
    UlkaLe_Put32(buf + kDataLenOffset, cmdInfo->dataLen);
    UlkaLe_Put16(buf + kSeqOffset, cmdInfo->seqNum);
    UlkaLe_Put16(buf + kPadOffset, 0);
    if (cmdInfo->dataLen != 0) {
        std::memcpy(buf + ULKA_USBMC_HEADER_LEN, data, cmdInfo->dataLen);
    }
    *frameLen = ULKA_USBMC_HEADER_LEN + cmdInfo->dataLen;
    return ULKA_STAT_OK;
}

// Adds one byte to the frame being collected. Dropped bytes and refused headers also give
// NOT_READY, so the caller cannot tell them from a frame still under way. On OK, *frame points
// into parseBuff and holds until the next frame's bytes are stored there.
E_UlkaStat UlkaProtocol_usbmcParse(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen) {
    if (parse == nullptr || parse->parseBuff == nullptr || frame == nullptr || frameLen == nullptr) {
        // The V1 text, kept as it is.
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_v1Parse param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    // A stray 0x55 before a frame is absorbed: the stored one stands in for it.
    if (parse->parseIndex == 0 && byte != kMagic[0]) {
        return ULKA_STAT_NOT_READY;
    }
    // The index stays at 1 while bytes are dropped. For 0x55 0x55 0x50 the second 0x55 is dropped,
    // and 0x50 joins the first.
    if (parse->parseIndex == 1 && byte != kMagic[1]) {
        return ULKA_STAT_NOT_READY;
    }
    if (parse->parseIndex >= parse->parseBuffLen) {
        parse->parseIndex = 0;
        return ULKA_STAT_NOT_READY;
    }
    uint8_t *buf = parse->parseBuff;
    buf[parse->parseIndex++] = byte;
    if (parse->parseIndex < ULKA_USBMC_HEADER_LEN) {
        return ULKA_STAT_NOT_READY;
    }
    // Lengths from the wire: 64-bit so that their sum cannot wrap below the buffer size.
    const uint32_t headerLen = UlkaLe_Get32(buf + kHeaderLenOffset);
    // In 32 bits, a header length of 0xFFFFFFFF and a data length of 0x21 would add up to 0x20 and
    // pass as a short frame.
    const uint64_t total = static_cast<uint64_t>(headerLen) + UlkaLe_Get32(buf + kDataLenOffset);
    // Checked once, when the header is full; the bytes after it rely on the result. A header
    // longer than this code's own is accepted, and a refused one is dropped whole.
    if (parse->parseIndex == ULKA_USBMC_HEADER_LEN) {
        if (std::memcmp(buf, kMagic, sizeof(kMagic)) != 0 || headerLen < ULKA_USBMC_HEADER_LEN ||
            total > parse->parseBuffLen) {
            parse->parseIndex = 0;
            return ULKA_STAT_NOT_READY;
        }
    }
    // Also true right after the header when that is the whole frame, so a frame without data needs
    // no further byte.
    if (parse->parseIndex == total) {
        parse->parseIndex = 0;
        *frame = buf;
        *frameLen = static_cast<uint32_t>(total);
        return ULKA_STAT_OK;
    }
    return ULKA_STAT_NOT_READY;
}

// Takes a run of bytes and stops after the first whole frame, with *used telling the caller where
// to go on. parseIndex carries a cut frame over to the next run, and the results must match those
// of UlkaProtocol_usbmcParse.
E_UlkaStat UlkaProtocol_usbmcParseChunk(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                        uint8_t **frame, uint32_t *frameLen) {
    if (parse == nullptr || parse->parseBuff == nullptr || frame == nullptr || frameLen == nullptr ||
        used == nullptr || (bytes == nullptr && count != 0)) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcParseChunk param check failed");
        if (used != nullptr) {
            *used = count;
        }
        return ULKA_STAT_ERR_PARAM;
    }
    uint8_t *buf = parse->parseBuff;
    uint32_t i = 0;
    E_UlkaStat stat = ULKA_STAT_NOT_READY;
    while (i < count) {
        const uint32_t index = parse->parseIndex;
        if (index <= 1) {
            // The byte path drops every byte until it sees the one it waits for, without a
            // change of state: 0x55 first, then 0x50 (a stored 0x55 waits as long as it takes).
            const void *next = std::memchr(bytes + i, kMagic[index], count - i);
            if (next == nullptr) {
                i = count;
                break;
            }
            i = static_cast<uint32_t>(static_cast<const uint8_t *>(next) - bytes);
            // Needs 0x50 right behind the 0x55. If another byte follows, the byte path has to
            // store the 0x55 and wait, so this shortcut would give a different result. The count
            // test comes first and keeps bytes[i + 1] inside the run.
            if (index == 0 && count - i >= ULKA_USBMC_HEADER_LEN && parse->parseBuffLen >= ULKA_USBMC_HEADER_LEN &&
                bytes[i + 1] == kMagic[1]) {
                // A whole header in the run is checked where it lies.
                const uint8_t *h = bytes + i;
                const uint32_t headerLen = UlkaLe_Get32(h + kHeaderLenOffset);
                const uint64_t total = static_cast<uint64_t>(headerLen) + UlkaLe_Get32(h + kDataLenOffset);
                // Moves on before the check, so a refused header is skipped whole, as in the byte
                // path.
                i += ULKA_USBMC_HEADER_LEN;
                if (std::memcmp(h, kMagic, sizeof(kMagic)) != 0 || headerLen < ULKA_USBMC_HEADER_LEN ||
                    total > parse->parseBuffLen) {
                    continue;
                }
                std::memcpy(buf, h, ULKA_USBMC_HEADER_LEN);
                // A frame without data ends here. If the loop went on and the run were used up,
                // the frame would be held back until more bytes came. parseIndex is still 0, ready
                // for the next frame.
                if (total == ULKA_USBMC_HEADER_LEN) {
                    *frame = buf;
                    *frameLen = ULKA_USBMC_HEADER_LEN;
                    stat = ULKA_STAT_OK;
                    break;
                }
                // From here the data is copied in one piece by the code below, in this run or a
                // later one.
                parse->parseIndex = ULKA_USBMC_HEADER_LEN;
                continue;
            }
        }
        if (parse->parseIndex < ULKA_USBMC_HEADER_LEN) {
            // A header cut by the end of a run goes byte by byte.
            stat = UlkaProtocol_usbmcParse(parse, bytes[i++], frame, frameLen);
            if (stat == ULKA_STAT_OK) {
                break;
            }
            continue;
        }
        // The header is stored and checked, so the frame fits the buffer.
        const uint32_t total = UlkaLe_Get32(buf + kHeaderLenOffset) + UlkaLe_Get32(buf + kDataLenOffset);
        // Takes no more than the frame lacks, so the bytes of a following frame stay in the run
        // for the next call.
        const uint32_t take = total - parse->parseIndex < count - i ? total - parse->parseIndex : count - i;
        std::memcpy(buf + parse->parseIndex, bytes + i, take);
        parse->parseIndex += take;
        i += take;
        if (parse->parseIndex < total) {
            break;
        }
        parse->parseIndex = 0;
        *frame = buf;
        *frameLen = total;
        stat = ULKA_STAT_OK;
        break;
    }
    *used = i;
    return stat;
}

// Expects a frame from one of the parsers, as the lengths are not checked again, and a data buffer
// with room for dataLen bytes. packetType, needAck, encType and sessionId are not set here and
// keep the caller's values.
E_UlkaStat UlkaProtocol_usbmcUnpack(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data) {
    (void)handle;
    if (frame == nullptr || cmdInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcUnpack param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    const uint32_t chnId = UlkaLe_Get32(frame + kChnOffset);
    cmdInfo->protoType = PROTOCOL_USBMC;
    cmdInfo->seqNum = UlkaLe_Get16(frame + kSeqOffset);
    cmdInfo->dataLen = UlkaLe_Get32(frame + kDataLenOffset);
    // Only the low byte of the channel number fits: 0x142 becomes 0x42, and 0x101 becomes 0x01,
    // the same as channel 0x01. The command set and id tell such channels apart.
    cmdInfo->sender = static_cast<uint8_t>(chnId & 0xFF);
    cmdInfo->receiver = 0;
    // The fields above are already filled when this fails, so cmdInfo counts only with an OK
    // status.
    if (UlkaProtocol_usbmcGetCmdFromChnId(chnId, &cmdInfo->cmdSet, &cmdInfo->cmdId) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcUnpack failed: unknown channel id %d", static_cast<int>(chnId));
        return ULKA_STAT_ERR;
    }
    if (cmdInfo->dataLen != 0) {
        // The data starts after the header length given in the frame, which may be more than
        // ULKA_USBMC_HEADER_LEN.
        std::memcpy(data, frame + UlkaLe_Get32(frame + kHeaderLenOffset), cmdInfo->dataLen);
    }
    return ULKA_STAT_OK;
}

// Meant for a frame whose header a parser has accepted, since the sum is made in 32 bits without a
// check.
E_UlkaStat UlkaProtocol_usbmcGetLen(const uint8_t *frame, uint32_t *frameLen) {
    if (frame == nullptr || frameLen == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_usbmcGetLen param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    *frameLen = UlkaLe_Get32(frame + kHeaderLenOffset) + UlkaLe_Get32(frame + kDataLenOffset);
    return ULKA_STAT_OK;
}
