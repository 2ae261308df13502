/*
 * Finds the frame format for a channel and hands out its set of functions. A channel id leads
 * through one table to a protocol type, and the type through a second table to a row of
 * operations, which is copied to the caller. Both tables are constant, so lookups need no lock and
 * no set-up.
 */
#include "link/internal/protocol.h"

#include <cstring>

#include "link/logger.h"
#include "link/internal/protocol_sdk.h"
#include "link/internal/protocol_usbmc.h"
#include "link/internal/protocol_v1.h"

namespace {

// Rows are filled by position, so their order must follow T_ProtocolOps. V1 and USBMC have no key
// setter and no session release: those pointers are null and must be tested before a call.
const T_ProtocolOps protocolOps[] = {
    {PROTOCOL_SDK, UlkaProtocol_sdkInit, UlkaProtocol_sdkDeinit, UlkaProtocol_sdkPack, UlkaProtocol_sdkParse,
     UlkaProtocol_sdkUnpack, UlkaProtocol_sdkGetLen, UlkaProtocol_setSdkKey, UlkaProtocol_sdkReleaseSession,
     UlkaProtocol_sdkParseChunk},
    {PROTOCOL_V1, UlkaProtocol_v1Init, UlkaProtocol_v1Deinit, UlkaProtocol_v1Pack, UlkaProtocol_v1Parse,
     UlkaProtocol_v1Unpack, UlkaProtocol_v1GetLen, nullptr, nullptr, UlkaProtocol_v1ParseChunk},
    {PROTOCOL_USBMC, UlkaProtocol_usbmcInit, UlkaProtocol_usbmcDeinit, UlkaProtocol_usbmcPack,
     UlkaProtocol_usbmcParse, UlkaProtocol_usbmcUnpack, UlkaProtocol_usbmcGetLen, nullptr, nullptr,
     UlkaProtocol_usbmcParseChunk},
};

struct ProtoMapRow {
    uint32_t channelId;
    E_ProtocolType protoType;
};

const ProtoMapRow protoMapTable[] = {
    {FC_UART_CHANNEL_ID, PROTOCOL_SDK},
    {USB_ACM_CHANNEL_ID, PROTOCOL_V1},
    {USB_BULK_LIVEVIEW_CHANNEL_ID, PROTOCOL_USBMC},
    {USB_BULK_ADVANCED_SENSING_CHANNEL_ID, PROTOCOL_USBMC},
};

}  // namespace

// Skips memcpy for a count of 0, since memcpy wants valid pointers even then. The two ranges must
// not overlap.
void UlkaProtocol_copyFrameBytes(uint8_t *to, const uint8_t *from, uint32_t count) {
    if (count != 0) {
        std::memcpy(to, from, count);
    }
}

// An unknown type gives ULKA_STAT_ERR without a log line and leaves *ops untouched;
// UlkaChannel_GetProtoOps does the logging.
E_UlkaStat UlkaProtocol_getProtocolOps(E_ProtocolType type, T_ProtocolOps *ops) {
    if (ops == nullptr) {
        ULKA_LOG_ERROR("protocol", "UlkaProtocol_getProtocolOps param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    for (const T_ProtocolOps &row : protocolOps) {
        if (row.type == type) {
            *ops = row;
            return ULKA_STAT_OK;
        }
    }
    return ULKA_STAT_ERR;
}

E_UlkaStat UlkaChannel_GetProtoOps(uint32_t channelId, T_ProtocolOps *ops) {
    if (ops == nullptr) {
        ULKA_LOG_ERROR("channel", "UlkaChannel_GetProtoOps param check failed");
        return ULKA_STAT_ERR_PARAM;
    }
    for (const ProtoMapRow &row : protoMapTable) {
        if (row.channelId == channelId) {
            if (UlkaProtocol_getProtocolOps(row.protoType, ops) != ULKA_STAT_OK) {
                ULKA_LOG_ERROR("channel", "can't find protocol");
                return ULKA_STAT_ERR;
            }
            return ULKA_STAT_OK;
        }
    }
    ULKA_LOG_ERROR("channel", "can't find channelId");
    return ULKA_STAT_ERR;
}
