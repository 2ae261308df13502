/*
 * Builds, finds and opens SDK frames: a 12-byte header with its own CRC16, a payload that may be
 * AES-256 encrypted in ECB mode and, except in an empty acknowledgement, a closing CRC32. Received
 * bytes go through a parser, which checks both CRCs and yields a whole frame in the parse buffer,
 * then through unpack, which decrypts it in place and fills the command info. A request that wants
 * an answer takes a session when packed; the acknowledgement names no command, so unpack gets it
 * back from that session. The key is shared by the whole process, while sessions belong to one
 * handle.
 */
#include "link/internal/protocol_sdk.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "link/internal/aes256.h"
#include "link/internal/crc.h"
#include "link/logger.h"
#include "link/internal/ulka_le.h"

namespace {

const char *const kModule = "protocol";

// Byte positions in a frame. Bytes 1 and 2 hold the length in their low 10 bits and the version in
// the upper 6, byte 3 the session id and acknowledgement flag, byte 4 the padding count and
// encryption type. An acknowledgement has no command bytes, so its data starts where a request has
// its command set.
constexpr uint32_t kLenOffset = 1;
constexpr uint32_t kSessionOffset = 3;
constexpr uint32_t kEncOffset = 4;
constexpr uint32_t kSeqOffset = 8;
constexpr uint32_t kCrc16Offset = 10;
constexpr uint32_t kCmdSetOffset = 12;
constexpr uint32_t kCmdIdOffset = 13;
constexpr uint32_t kReqDataOffset = 14;
constexpr uint32_t kAckDataOffset = 12;
constexpr uint32_t kReqOverhead = 18;  // header, command set and id, CRC32
constexpr uint32_t kAckOverhead = 16;  // header, CRC32
constexpr uint32_t kDataLenBase = 16;  // dataLen is the frame length less this, for both kinds
constexpr uint32_t kMinParseLen = 16;
constexpr uint32_t kMaxParseLen = 1024;
constexpr uint32_t kMaxPadding = AES256_BLOCK_SIZE;

// Masks for the packed fields. Encryption type 1 with 6 bytes of padding makes byte 4 equal to (1
// << 5) | 6 = 0x26. Padding can be a full 16, which is why its field needs five bits.
constexpr uint16_t kLenMask = 0x03FF;
constexpr uint8_t kSessionMask = 0x1F;
constexpr uint8_t kAckFlag = 0x20;
constexpr uint8_t kPaddingMask = 0x1F;
constexpr uint8_t kEncShift = 5;
constexpr uint8_t kEncMask = 0x07;

// The process-wide key, with its round keys expanded once when it is set; the lock only keeps a
// late key change from tearing a frame's key.
struct SdkFilter {
    uint8_t key[AES256_KEY_SIZE];
    // Starts at 0 as static storage does; until a valid key is set, frames with encryption bits
    // can be neither packed nor unpacked.
    uint8_t keySet;
    aes256_context cipher;
};
SdkFilter s_sdkFilter;
std::mutex s_sdkFilterMutex;

// Copies the expanded key under the lock, so the caller can work on its own context afterwards and
// a key change meanwhile does not touch it.
bool CopyCipher(aes256_context *cipher) {
    std::lock_guard<std::mutex> guard(s_sdkFilterMutex);
    if (s_sdkFilter.keySet == 0) {
        return false;
    }
    std::memcpy(cipher, &s_sdkFilter.cipher, sizeof(*cipher));
    return true;
}

// Needs only the first three bytes of a frame. A field of 0x0422 is length 34 with version 1; the
// mask drops the version.
uint16_t FrameLen(const uint8_t *frame) { return UlkaLe_Get16(frame + kLenOffset) & kLenMask; }

// Blocks start at byte 12 and cover (length - 16) / 16 whole blocks: for a request the last two
// padded bytes stay in clear.
void CryptPayload(uint8_t *frame, uint32_t frameLen, aes256_context *cipher, bool encrypt) {
    // Keeps the subtraction below from wrapping for a 12-byte acknowledgement without data.
    if (frameLen <= kDataLenBase) {
        return;
    }
    // A request with 10 data bytes is padded by 6 to 34 in all, so (34 - 16) / 16 = 1 block covers
    // bytes 12 to 27, command set and id included. Bytes 28 and 29 are the padding left in clear,
    // 30 to 33 the CRC32.
    const uint32_t blocks = (frameLen - kDataLenBase) / AES256_BLOCK_SIZE;
    if (encrypt) {
        aes256_encrypt_ecb_blocks(cipher, frame + ULKA_SDK_HEADER_LEN, blocks);
    } else {
        aes256_decrypt_ecb_blocks(cipher, frame + ULKA_SDK_HEADER_LEN, blocks);
    }
}

// After init, each search or change of the session table runs between these two, since packing,
// unpacking and releasing work on the same entries.
void LockSessions(T_SdkProtocolHandle *h) { UlkaOsal_MutexLock(h->sessionMutex); }
void UnlockSessions(T_SdkProtocolHandle *h) { UlkaOsal_MutexUnlock(h->sessionMutex); }

// Reuses the entry of a resend, else takes the first free one. 0 when all are in use.
uint8_t TakeSession(T_SdkProtocolHandle *h, const T_CmdInfo *info, bool *taken) {
    uint8_t id = 0;
    *taken = false;
    LockSessions(h);
    // A match here leaves *taken false, which tells pack that the entry belongs to an earlier
    // transmission and is not its own to give back.
    for (T_SdkSessionItem &s : h->sessionTable) {
        if (s.inUse && s.seqNum == info->seqNum && s.cmdSet == info->cmdSet && s.cmdId == info->cmdId) {
            id = s.sessionId;
            break;
        }
    }
    // Session ids must start above 0, because 0 means "none found". Both passes run under one
    // lock; otherwise two sends of the same command could miss each other's entry and take two.
    if (id == 0) {
        for (T_SdkSessionItem &s : h->sessionTable) {
            if (!s.inUse) {
                s.inUse = 1;
                s.seqNum = info->seqNum;
                s.cmdSet = info->cmdSet;
                s.cmdId = info->cmdId;
                id = s.sessionId;
                *taken = true;
                break;
            }
        }
    }
    UnlockSessions(h);
    return id;
}

// Leaves sessionId alone, as it is tied to the slot from init on. Outside init the caller must
// hold the session lock.
void FreeEntry(T_SdkSessionItem &s) {
    s.inUse = 0;
    s.cmdSet = 0xFF;
    s.cmdId = 0xFF;
    s.seqNum = 0;
}

// The id must be one that TakeSession returned: the subtraction turns it straight back into a
// table index.
void GiveSessionBack(T_SdkProtocolHandle *h, uint8_t sessionId) {
    LockSessions(h);
    FreeEntry(h->sessionTable[sessionId - ULKA_SDK_FIRST_SESSION_ID]);
    UnlockSessions(h);
}

// The acknowledgement's command comes from its session, which it frees.
bool TakeAckedCommand(T_SdkProtocolHandle *h, uint8_t sessionId, uint16_t seqNum, T_CmdInfo *info) {
    bool found = false;
    LockSessions(h);
    for (T_SdkSessionItem &s : h->sessionTable) {
        // The sequence number must match as well, so that a late acknowledgement does not close an
        // entry since reused for another request. The entry is freed at once, so a repeated
        // acknowledgement finds nothing.
        if (s.inUse && s.sessionId == sessionId && s.seqNum == seqNum) {
            info->cmdSet = s.cmdSet;
            info->cmdId = s.cmdId;
            FreeEntry(s);
            found = true;
            break;
        }
    }
    UnlockSessions(h);
    return found;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The allocator gives raw memory, so the fields are set by hand. *handle is written only when
// everything has succeeded, and a failure leaves nothing allocated.
E_UlkaStat UlkaProtocol_sdkInit(void **handle) {
    if (handle == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkInit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_SdkProtocolHandle *>(UlkaOsal_Malloc(sizeof(T_SdkProtocolHandle)));
    if (h == nullptr) {
        ULKA_LOG_ERROR(kModule, "malloc memory for session table failed");
        return ULKA_STAT_ERR_ALLOC;
    }
    for (uint8_t i = 0; i < ULKA_SDK_SESSION_COUNT; ++i) {
        h->sessionTable[i].sessionId = static_cast<uint8_t>(i + ULKA_SDK_FIRST_SESSION_ID);
        FreeEntry(h->sessionTable[i]);
    }
    h->sessionMutex = nullptr;
    if (UlkaOsal_MutexCreate(&h->sessionMutex) != ULKA_STAT_OK) {
        ULKA_LOG_ERROR(kModule, "session mutex create error");
        UlkaOsal_Free(h);
        return ULKA_STAT_ERR;
    }
    *handle = h;
    return ULKA_STAT_OK;
}

// Pack, unpack and release must be finished with the handle before this runs, because both the
// lock and the table they use go away.
E_UlkaStat UlkaProtocol_sdkDeinit(void *handle) {
    if (handle == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkDeinit param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_SdkProtocolHandle *>(handle);
    UlkaOsal_MutexDestroy(h->sessionMutex);
    UlkaOsal_Free(h);
    return ULKA_STAT_OK;
}

// Settles the size first, then lays down the payload, takes a session, writes the header, encrypts
// and adds the CRCs. The size check comes before the session, so a frame that does not fit costs
// none. On failure buf may be partly written. data must not be null even when dataLen is 0.
E_UlkaStat UlkaProtocol_sdkPack(void *handle, uint8_t *buf, uint32_t bufSize, uint32_t *frameLen,
                                const T_CmdInfo *cmdInfo, const uint8_t *data) {
    if (handle == nullptr || buf == nullptr || frameLen == nullptr || cmdInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkPack param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_SdkProtocolHandle *>(handle);
    const uint8_t encBits = cmdInfo->encType & kEncMask;
    const bool isAck = cmdInfo->packetType != ULKA_COMMAND_PACKET_TYPE_REQUEST;

    // Pad by the bits the frame will carry, so an encType whose low bits are 0 is sent plain.
    uint32_t padding = 0;
    // Padding is 1 to 16 bytes: 10 data bytes get 6, and 16 get another 16. Empty data gets none,
    // though the header still carries the encryption bits.
    if (encBits != 0 && cmdInfo->dataLen != 0) {
        padding = AES256_BLOCK_SIZE - (cmdInfo->dataLen % AES256_BLOCK_SIZE);
    }
    // 64-bit so that a huge dataLen cannot wrap past the check.
    const uint64_t payloadLen = static_cast<uint64_t>(cmdInfo->dataLen) + padding;
    uint64_t len = 0;
    if (!isAck) {
        len = kReqOverhead + payloadLen;
    } else {
        // An empty acknowledgement is the bare 12-byte header. With 10 bytes of plain data it is
        // 16 + 10 = 26.
        len = payloadLen == 0 ? ULKA_SDK_HEADER_LEN : kAckOverhead + payloadLen;
    }
    if (len > ULKA_SDK_FRAME_MAX_LEN || len > bufSize) {
        ULKA_LOG_WARN(kModule, "frame length error");
        return ULKA_STAT_ERR;
    }
    const uint32_t total = static_cast<uint32_t>(len);

    uint32_t dataOffset = kAckDataOffset;
    if (!isAck) {
        buf[kCmdSetOffset] = cmdInfo->cmdSet;
        buf[kCmdIdOffset] = cmdInfo->cmdId;
        dataOffset = kReqDataOffset;
    }
    if (cmdInfo->dataLen != 0) {
        std::memcpy(buf + dataOffset, data, cmdInfo->dataLen);
    }
    // Clears the padding before encryption, so that old buffer contents do not go out in the
    // frame.
    std::memset(buf + dataOffset + cmdInfo->dataLen, 0, padding);

    uint8_t sessionId = 0;
    bool sessionTaken = false;
    if (cmdInfo->needAck != ULKA_COMMAND_NEED_ACK_NO_NEED) {
        // The entry stays in use until its acknowledgement is unpacked or
        // UlkaProtocol_sdkReleaseSession frees it.
        sessionId = TakeSession(h, cmdInfo, &sessionTaken);
        if (sessionId == 0) {
            ULKA_LOG_ERROR(kModule, "get session id error");
            return ULKA_STAT_ERR;
        }
    }

    buf[0] = ULKA_SDK_FRAME_SOF;
    UlkaLe_Put16(buf + kLenOffset, static_cast<uint16_t>(total & kLenMask));  // version 0
    buf[kSessionOffset] = static_cast<uint8_t>((sessionId & kSessionMask) | (isAck ? kAckFlag : 0));
    buf[kEncOffset] = static_cast<uint8_t>((padding & kPaddingMask) | (encBits << kEncShift));
    buf[5] = 0;
    buf[6] = 0;
    buf[7] = 0;
    UlkaLe_Put16(buf + kSeqOffset, cmdInfo->seqNum);
    *frameLen = total;

    if (encBits != 0) {
        aes256_context cipher;
        if (!CopyCipher(&cipher)) {
            ULKA_LOG_ERROR(kModule, "app key not set");
            // A resend keeps the session of the transmission still waiting for its answer.
            if (sessionTaken) {
                GiveSessionBack(h, sessionId);
            }
            return ULKA_STAT_ERR;
        }
        CryptPayload(buf, total, &cipher, true);
        aes256_done(&cipher);
    }

    // The CRC16 covers bytes 0 to 9, so the header fields must be final by now. The CRC32 covers
    // everything before it, CRC16 and encrypted payload included, and therefore comes last.
    UlkaLe_Put16(buf + kCrc16Offset, UlkaCrc_ibmCrc16Calc(buf, kCrc16Offset));
    // A 12-byte acknowledgement has no room for a CRC32: at 12 - 4 = 8 it would overwrite the
    // sequence number and the CRC16.
    if (total >= kAckOverhead) {
        UlkaLe_Put32(buf + total - ULKA_SDK_CRC32_LEN, UlkaCrc_crc32Calc(buf, total - ULKA_SDK_CRC32_LEN));
    }

    ULKA_LOG_DEBUG(kModule, "Pack - sender:0x%02X receiver:0x%02X cmdset:0x%02X cmdid:0x%02X", cmdInfo->sender,
                   cmdInfo->receiver, cmdInfo->cmdSet, cmdInfo->cmdId);
    return ULKA_STAT_OK;
}

// Adds one byte to the frame being collected. NOT_READY asks for more, ERR says that the byte or
// the bytes collected so far were dropped, and OK hands out *frame. That pointer leads into
// parseBuff, so the frame holds only until the next frame's bytes are stored there.
E_UlkaStat UlkaProtocol_sdkParse(T_CmdParse *parse, uint8_t byte, uint8_t **frame, uint32_t *frameLen) {
    if (parse == nullptr || parse->parseBuff == nullptr || frame == nullptr || frameLen == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkParse param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    if (parse->parseIndex == 0 && byte != ULKA_SDK_FRAME_SOF) {
        return ULKA_STAT_ERR;
    }
    // Keeps the store below inside the buffer even when it is too short to reach the length check.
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
    const uint8_t version = buf[2] >> 2;
    // Dropped bytes are not searched again for a start byte; the search goes on with the next one.
    // The chunk parser skips three bytes to match.
    if (len < kMinParseLen || len > kMaxParseLen || len > parse->parseBuffLen || version != 0) {
        parse->parseIndex = 0;
        ULKA_LOG_WARN(kModule, "protocol frame length error");
        return ULKA_STAT_ERR;
    }
    // Runs once, when the header is full. The minimum length of 16 puts this before the end of the
    // frame, so a damaged header is caught without waiting for the rest.
    if (parse->parseIndex == ULKA_SDK_HEADER_LEN &&
        UlkaCrc_ibmCrc16Calc(buf, kCrc16Offset) != UlkaLe_Get16(buf + kCrc16Offset)) {
        parse->parseIndex = 0;
        ULKA_LOG_WARN(kModule, "protocol frame crc16 error");
        return ULKA_STAT_ERR;
    }
    if (parse->parseIndex == len) {
        // Reset before the CRC32 check, so that the next byte starts a new frame whatever the
        // result.
        parse->parseIndex = 0;
        if (UlkaCrc_crc32Calc(buf, len - ULKA_SDK_CRC32_LEN) != UlkaLe_Get32(buf + len - ULKA_SDK_CRC32_LEN)) {
            ULKA_LOG_WARN(kModule, "protocol frame crc32 error");
            return ULKA_STAT_ERR;
        }
        *frame = buf;
        *frameLen = len;
        return ULKA_STAT_OK;
    }
    return ULKA_STAT_NOT_READY;
}

// Takes a run of bytes and stops after the first good frame; *used says how far it got, and the
// caller passes in the rest again. Without a good frame the status is that of the last thing met:
// a bad frame followed by the start of another gives NOT_READY. It shares the parse state with
// UlkaProtocol_sdkParse, so both must agree on what parseIndex means.
E_UlkaStat UlkaProtocol_sdkParseChunk(T_CmdParse *parse, const uint8_t *bytes, uint32_t count, uint32_t *used,
                                      uint8_t **frame, uint32_t *frameLen) {
    if (parse == nullptr || parse->parseBuff == nullptr || frame == nullptr || frameLen == nullptr ||
        used == nullptr || (bytes == nullptr && count != 0)) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkParseChunk param check failed");
        // Counts the whole run as used, so that a caller looping until its bytes are gone comes to
        // an end.
        if (used != nullptr) {
            *used = count;
        }
        return ULKA_STAT_ERR_PARAM;
    }
    uint8_t *buf = parse->parseBuff;
    uint32_t i = 0;
    E_UlkaStat stat = ULKA_STAT_NOT_READY;
    while (i < count) {
        if (parse->parseIndex == 0) {
            // Frames mostly follow each other: look further only when no frame starts here.
            const void *start =
                bytes[i] == ULKA_SDK_FRAME_SOF ? bytes + i : std::memchr(bytes + i, ULKA_SDK_FRAME_SOF, count - i);
            if (start == nullptr) {
                i = count;
                stat = ULKA_STAT_ERR;
                break;
            }
            i = static_cast<uint32_t>(static_cast<const uint8_t *>(start) - bytes);
            // A whole header in the run is checked where it lies, with the byte path's verdicts
            // at the byte where that path would give them.
            if (count - i >= ULKA_SDK_HEADER_LEN && parse->parseBuffLen >= ULKA_SDK_HEADER_LEN) {
                const uint8_t *h = bytes + i;
                const uint32_t len = FrameLen(h);
                if (len < kMinParseLen || len > kMaxParseLen || len > parse->parseBuffLen || (h[2] >> 2) != 0) {
                    i += 3;
                    ULKA_LOG_WARN(kModule, "protocol frame length error");
                    stat = ULKA_STAT_ERR;
                    continue;
                }
                i += ULKA_SDK_HEADER_LEN;
                if (UlkaCrc_ibmCrc16Calc(h, kCrc16Offset) != UlkaLe_Get16(h + kCrc16Offset)) {
                    ULKA_LOG_WARN(kModule, "protocol frame crc16 error");
                    stat = ULKA_STAT_ERR;
                    continue;
                }
                // i already stands behind the header, which is added back here. With 100 bytes and
                // a start at 20, i is 32 and avail is 80. A 34-byte frame then moves i by 22 to
                // 54; a 120-byte frame has 80 bytes stored and waits for 40.
                const uint32_t avail = count - i + ULKA_SDK_HEADER_LEN;
                if (len <= avail) {
                    // A whole frame in the run is checked where it lies, before the copy that
                    // hands it out: the check reads bytes that are already in the cache and
                    // does not wait on the copy's stores.
                    i += len - ULKA_SDK_HEADER_LEN;
                    if (UlkaCrc_crc32Calc(h, len - ULKA_SDK_CRC32_LEN) != UlkaLe_Get32(h + len - ULKA_SDK_CRC32_LEN)) {
                        ULKA_LOG_WARN(kModule, "protocol frame crc32 error");
                        stat = ULKA_STAT_ERR;
                        continue;
                    }
                    // The run is const, while unpack changes the frame it is given, so the caller
                    // gets a copy in parseBuff.
                    UlkaProtocol_copyFrameBytes(buf, h, len);
                    *frame = buf;
                    *frameLen = len;
                    stat = ULKA_STAT_OK;
                    break;
                }
                // The run ends inside the frame: store what it holds and wait for the rest.
                UlkaProtocol_copyFrameBytes(buf, h, avail);
                parse->parseIndex = avail;
                i = count;
                stat = ULKA_STAT_NOT_READY;
                break;
            }
        }
        if (parse->parseIndex < ULKA_SDK_HEADER_LEN) {
            // A header cut by the end of a run goes byte by byte.
            stat = UlkaProtocol_sdkParse(parse, bytes[i++], frame, frameLen);
            if (stat == ULKA_STAT_OK) {
                break;
            }
            continue;
        }
        // The header is stored and checked, so its length holds and fits the buffer.
        const uint32_t len = FrameLen(buf);
        // Takes what the frame still lacks or what the run has left, whichever is less, so bytes
        // of a following frame stay in the run.
        const uint32_t take = len - parse->parseIndex < count - i ? len - parse->parseIndex : count - i;
        UlkaProtocol_copyFrameBytes(buf + parse->parseIndex, bytes + i, take);
        parse->parseIndex += take;
        i += take;
        if (parse->parseIndex < len) {
            stat = ULKA_STAT_NOT_READY;
            break;
        }
        parse->parseIndex = 0;
        if (UlkaCrc_crc32Calc(buf, len - ULKA_SDK_CRC32_LEN) != UlkaLe_Get32(buf + len - ULKA_SDK_CRC32_LEN)) {
            ULKA_LOG_WARN(kModule, "protocol frame crc32 error");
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

// Decrypts in place and lowers the header's length by the padding, which UlkaProtocol_sdkGetLen
// then reports. The encryption bits stay set, so an encrypted frame must be unpacked only once: a
// second call would decrypt it again. The CRCs are left to the parser, and data must have room for
// dataLen bytes.
E_UlkaStat UlkaProtocol_sdkUnpack(void *handle, uint8_t *frame, T_CmdInfo *cmdInfo, uint8_t *data) {
    if (handle == nullptr || frame == nullptr || cmdInfo == nullptr || data == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkUnpack param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_SdkProtocolHandle *>(handle);
    const uint8_t encBits = (frame[kEncOffset] >> kEncShift) & kEncMask;
    const bool isAck = (frame[kSessionOffset] & kAckFlag) != 0;
    const uint32_t len = FrameLen(frame);

    // The length, padding and version bits come from the wire: a frame whose lowered length
    // no longer holds its header would make dataLen wrap.
    uint32_t padding = 0;
    if (encBits != 0) {
        padding = frame[kEncOffset] & kPaddingMask;
        // The five-bit field can say up to 31, but pack adds at most 16.
        if (padding > kMaxPadding) {
            ULKA_LOG_WARN(kModule, "Unpack error:padding length error");
            return ULKA_STAT_ERR;
        }
    }
    const uint32_t minLen = isAck ? kAckOverhead : kReqOverhead;
    // len is tested first: once it is at least 16, taking off at most 16 bytes of padding cannot
    // wrap.
    if (len < minLen || len - padding < minLen) {
        ULKA_LOG_WARN(kModule, "Unpack error:frame length error");
        return ULKA_STAT_ERR;
    }

    if (encBits != 0) {
        aes256_context cipher;
        if (!CopyCipher(&cipher)) {
            ULKA_LOG_ERROR(kModule, "app key not set");
            return ULKA_STAT_ERR;
        }
        CryptPayload(frame, len, &cipher, false);
        aes256_done(&cipher);
        const uint16_t lenField = UlkaLe_Get16(frame + kLenOffset);
        UlkaLe_Put16(frame + kLenOffset,
                     static_cast<uint16_t>((lenField & ~kLenMask) | ((len - padding) & kLenMask)));
    }
    const uint32_t plainLen = len - padding;

    cmdInfo->packetType = isAck ? ULKA_COMMAND_PACKET_TYPE_ACK : ULKA_COMMAND_PACKET_TYPE_REQUEST;
    cmdInfo->needAck = ULKA_COMMAND_NEED_ACK_NO_NEED;
    cmdInfo->encType = encBits;
    cmdInfo->protoType = PROTOCOL_SDK;
    cmdInfo->seqNum = UlkaLe_Get16(frame + kSeqOffset);
    cmdInfo->sessionId = frame[kSessionOffset] & kSessionMask;
    // An acknowledgement with 10 data bytes and 6 of padding is 32 long; without padding it is 26,
    // and 26 - 16 gives back 10.
    cmdInfo->dataLen = plainLen - kDataLenBase;
    cmdInfo->sender = 0;
    cmdInfo->receiver = 0;

    uint32_t dataOffset = kReqDataOffset;
    if (!isAck) {
        cmdInfo->cmdSet = frame[kCmdSetOffset];
        cmdInfo->cmdId = frame[kCmdIdOffset];
    } else {
        dataOffset = kAckDataOffset;
        // Without a matching session the command is unknown and the frame is refused before its
        // data is copied. cmdInfo is partly filled by then, so the caller must go by the status.
        if (!TakeAckedCommand(h, cmdInfo->sessionId, cmdInfo->seqNum, cmdInfo)) {
            ULKA_LOG_WARN(kModule, "Unpack error:unknown ack session id");
            return ULKA_STAT_ERR;
        }
    }
    if (cmdInfo->dataLen != 0) {
        UlkaProtocol_copyFrameBytes(data, frame + dataOffset, cmdInfo->dataLen);
    }

    ULKA_LOG_DEBUG(kModule, "Unpack - sender:0x%02X receiver:0x%02X cmdset:0x%02X cmdid:0x%02X", cmdInfo->sender,
                   cmdInfo->receiver, cmdInfo->cmdSet, cmdInfo->cmdId);
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaProtocol_sdkGetLen(const uint8_t *frame, uint32_t *frameLen) {
    if (frame == nullptr || frameLen == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkGetLen param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    *frameLen = FrameLen(frame);
    return ULKA_STAT_OK;
}

// The key changes only when the whole text is valid; a refused one leaves the earlier key in
// force.
E_UlkaStat UlkaProtocol_setSdkKey(const char *key) {
    // The key text is never logged, not even when it is refused.
    if (key == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_setSdkKey param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    uint8_t bytes[AES256_KEY_SIZE];
    // A wrong length skips the loop altogether, which keeps its indexes inside the string. Each
    // byte comes from two digits: "A7" gives (10 << 4) | 7 = 0xA7.
    bool valid = std::strlen(key) == ULKA_SDK_KEY_TEXT_LEN;
    for (uint32_t i = 0; valid && i < AES256_KEY_SIZE; ++i) {
        int hi = HexValue(key[2 * i]);
        int lo = HexValue(key[2 * i + 1]);
        valid = hi >= 0 && lo >= 0;
        bytes[i] = valid ? static_cast<uint8_t>((hi << 4) | lo) : 0;
    }
    if (!valid) {
        std::memset(bytes, 0, sizeof(bytes));
        ULKA_LOG_ERROR(kModule, "app key format error");
        return ULKA_STAT_ERR_PARAM;
    }
    // The round keys are expanded before the lock is taken, so frames being packed or unpacked
    // wait only for the copies.
    aes256_context cipher;
    aes256_init(&cipher, bytes);
    {
        std::lock_guard<std::mutex> guard(s_sdkFilterMutex);
        std::memcpy(s_sdkFilter.key, bytes, AES256_KEY_SIZE);
        std::memcpy(&s_sdkFilter.cipher, &cipher, sizeof(cipher));
        s_sdkFilter.keySet = 1;
    }
    aes256_done(&cipher);
    std::memset(bytes, 0, sizeof(bytes));
    return ULKA_STAT_OK;
}

// Frees a session without an acknowledgement. The search goes by sequence number and command
// because pack does not hand the session id back. ULKA_STAT_ERR means that no such entry was in
// use, for example because its acknowledgement came first.
E_UlkaStat UlkaProtocol_sdkReleaseSession(void *handle, const T_CmdInfo *cmdInfo) {
    if (handle == nullptr || cmdInfo == nullptr) {
        ULKA_LOG_ERROR(kModule, "UlkaProtocol_sdkReleaseSession param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    auto *h = static_cast<T_SdkProtocolHandle *>(handle);
    bool released = false;
    LockSessions(h);
    for (T_SdkSessionItem &s : h->sessionTable) {
        if (s.inUse && s.seqNum == cmdInfo->seqNum && s.cmdSet == cmdInfo->cmdSet && s.cmdId == cmdInfo->cmdId) {
            FreeEntry(s);
            released = true;
            break;
        }
    }
    UnlockSessions(h);
    return released ? ULKA_STAT_OK : ULKA_STAT_ERR;
}
