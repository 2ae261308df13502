// The link core's shared vocabulary: statuses, the command descriptor, channel and protocol
// identifiers, device identifiers, receive-handler tables and the callback shapes.
#ifndef ULKA_TYPES_H
#define ULKA_TYPES_H

#include <cstddef>
#include <cstdint>

typedef enum : uint32_t {
    ULKA_STAT_OK = 0,
    ULKA_STAT_ERR_ALLOC = 1,
    ULKA_STAT_ERR_TIMEOUT = 2,
    ULKA_STAT_ERR_NOT_FOUND = 3,
    ULKA_STAT_ERR_OUT_OF_RANGE = 4,
    ULKA_STAT_ERR_PARAM = 5,
    ULKA_STAT_NO_NEED_ACK = 6,
    ULKA_STAT_SYS_ERR = 7,
    ULKA_STAT_NOT_READY = 8,
    ULKA_STAT_ERR = 255,
} E_UlkaStat;
static_assert(sizeof(E_UlkaStat) == 4, "E_UlkaStat is a 32-bit enumeration");

typedef enum : uint8_t {
    ULKA_COMMAND_PACKET_TYPE_REQUEST = 0,
    ULKA_COMMAND_PACKET_TYPE_ACK = 1,
} E_UlkaCommandPacketType;

typedef enum : uint8_t {
    ULKA_COMMAND_NEED_ACK_NO_NEED = 0,
    ULKA_COMMAND_NEED_ACK_RECEIVE_ACK = 1,
    ULKA_COMMAND_NEED_ACK_FINISH_ACK = 2,
} E_UlkaCommandNeedAckType;

typedef enum : uint32_t {
    PROTOCOL_SDK = 1,
    PROTOCOL_V1 = 2,
    PROTOCOL_USBMC = 3,
    PROTOCOL_RAW = 4,
} E_ProtocolType;
static_assert(sizeof(E_ProtocolType) == 4, "E_ProtocolType is 32-bit");

typedef enum : uint32_t {
    FC_UART_CHANNEL_ID = 0x10100,
    USB_ACM_CHANNEL_ID = 0x10200,
    USB_BULK_LIVEVIEW_CHANNEL_ID = 0x20100,
    USB_BULK_ADVANCED_SENSING_CHANNEL_ID = 0x20200,
    RNDIS_UDP_CHANNEL_ID = 0x30000,
} E_ChannelIDType;
static_assert(sizeof(E_ChannelIDType) == 4, "E_ChannelIDType is 32-bit");

// Bits 8 to 15 of a descriptor's route address pick the link.
#define ULKA_ROUTE_ADDR_MASK 0xFF00u

// The route addresses the command engine's route table knows, one for each link it sends on.
typedef enum : uint32_t {
    ULKA_ROUTE_FC_UART = 0x0000,
    ULKA_ROUTE_USB_ACM = 0x0100,
    ULKA_ROUTE_USB_BULK_LIVEVIEW = 0x0200,
    ULKA_ROUTE_USB_BULK_ADVANCED_SENSING = 0x0300,
} E_UlkaRoute;
static_assert(sizeof(E_UlkaRoute) == 4, "E_UlkaRoute is 32-bit");

typedef struct _cmdInfo {
    uint8_t packetType;   // E_UlkaCommandPacketType
    uint8_t needAck;      // E_UlkaCommandNeedAckType; the engine only tells 0 from non-zero
    uint8_t encType;      // 0 plain, otherwise AES-256 on the SDK frame
    uint8_t sender;
    uint8_t receiver;
    uint8_t cmdSet;
    uint8_t cmdId;
    uint8_t sessionId;    // SDK session 0..31; 255 on V1 frames
    uint16_t seqNum;
    uint32_t dataLen;
    uint32_t addr;        // route address, see ULKA_ROUTE_ADDR_MASK
    uint32_t channelId;   // E_ChannelIDType
    E_ProtocolType protoType;
} T_CmdInfo;

// Device ids: type in bits 0..4, index in bits 5..7.
typedef enum : uint8_t {
    ULKA_COMMAND_DEVICE_TYPE_NONE = 0,
    ULKA_COMMAND_DEVICE_TYPE_CAMERA = 1,
    ULKA_COMMAND_DEVICE_TYPE_APP = 2,
    ULKA_COMMAND_DEVICE_TYPE_FC = 3,
    ULKA_COMMAND_DEVICE_TYPE_GIMBAL = 4,
    ULKA_COMMAND_DEVICE_TYPE_CENTER = 5,
    ULKA_COMMAND_DEVICE_TYPE_REMOTE_CONTROL = 6,
    ULKA_COMMAND_DEVICE_TYPE_WIFI = 7,
    ULKA_COMMAND_DEVICE_TYPE_AB_DM368 = 8,
    ULKA_COMMAND_DEVICE_TYPE_AB_OFDM = 9,
    ULKA_COMMAND_DEVICE_TYPE_PC = 10,
    ULKA_COMMAND_DEVICE_TYPE_SMART_BATTERY = 11,
    ULKA_COMMAND_DEVICE_TYPE_ESC = 12,
    ULKA_COMMAND_DEVICE_TYPE_GS_DM368 = 13,
    ULKA_COMMAND_DEVICE_TYPE_GS_OFDM = 14,
    ULKA_COMMAND_DEVICE_TYPE_AB_68013 = 15,
    ULKA_COMMAND_DEVICE_TYPE_GS_68013 = 16,
    ULKA_COMMAND_DEVICE_TYPE_MONOCULAR = 17,
    ULKA_COMMAND_DEVICE_TYPE_BINOCULAR = 18,
    ULKA_COMMAND_DEVICE_TYPE_AB_FPGA = 19,
    ULKA_COMMAND_DEVICE_TYPE_GS_FPGA = 20,
    ULKA_COMMAND_DEVICE_TYPE_BASE_STATION = 22,
    ULKA_COMMAND_DEVICE_TYPE_HMS_SERVICE = 29,
    ULKA_COMMAND_DEVICE_TYPE_TEST = 30,
    ULKA_COMMAND_DEVICE_TYPE_BROADCAST = 31,
} E_ULKACommandDeiveType;

constexpr uint8_t UlkaDeviceId(uint8_t index, uint8_t type) {
    return static_cast<uint8_t>((index << 5) | (type & 0x1F));
}
constexpr uint8_t UlkaDeviceType(uint8_t id) { return id & 0x1F; }
constexpr uint8_t UlkaDeviceIndex(uint8_t id) { return id >> 5; }

typedef enum : uint8_t {
    ULKA_COMMAND_LIB_HOST_ID = 229,
    ULKA_COMMAND_CAMERA_HOST_ID = 1,
    ULKA_COMMAND_GIMBAL_HOST_ID = 4,
    ULKA_COMMAND_HMSSERVICE_ID = 253,
    ULKA_COMMAND_BATTERY_FIRST_DEVICE_ID = 11,
    ULKA_COMMAND_BATTERY_SECOND_DEVICE_ID = 43,
} E_UlkaCommandHostId;

typedef enum : uint8_t {
    ULKA_COMMAND_PC_DEVICE_ID = 42,
    ULKA_COMMAND_ULKA_DEVICE_ID = 202,
    ULKA_COMMAND_APP_DEVICE_ID = 2,
    ULKA_COMMAND_CRADIX_DEVICE_ID = 101,
    ULKA_COMMAND_FC_DEVICE_ID = 3,
    ULKA_COMMAND_FC_2_DEVICE_ID = 195,
    ULKA_COMMAND_FLIGHT_ID = 177,
} E_UlkaCommandDeviceId;

static_assert(UlkaDeviceId(1, ULKA_COMMAND_DEVICE_TYPE_PC) == ULKA_COMMAND_PC_DEVICE_ID, "PC index 1");
static_assert(UlkaDeviceId(6, ULKA_COMMAND_DEVICE_TYPE_PC) == ULKA_COMMAND_ULKA_DEVICE_ID, "PC index 6");
static_assert(UlkaDeviceId(7, ULKA_COMMAND_DEVICE_TYPE_HMS_SERVICE) == ULKA_COMMAND_HMSSERVICE_ID, "HMS");
static_assert(UlkaDeviceId(1, ULKA_COMMAND_DEVICE_TYPE_SMART_BATTERY) == ULKA_COMMAND_BATTERY_SECOND_DEVICE_ID,
              "second battery");

typedef enum : uint32_t {
    MASK_HOST_DEVICE_SET_ID = 0xFFFFFFFFu,
    MASK_HOST_XXXXXX_SET_ID = 0xFF00FFFFu,
    MASK_HOST_DEVICE_SET_XX = 0xFFFFFF00u,
    MASK_HOST_DEVICE_XXX_XX = 0xFFFF0000u,
    MASK_HOST_XXXXXX_XXX_XX = 0xFF000000u,
} E_RecvCmdHandleListMask;
static_assert(sizeof(E_RecvCmdHandleListMask) == 4, "mask is 32-bit");

struct _CommandHandle;
typedef struct _CommandHandle T_CmdHandle;

// Receive handler; descriptor and data belong to the engine and live only during the call.
typedef E_UlkaStat (*T_RecvCmdHandler)(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo,
                                       const uint8_t *cmdData, void *userData);

typedef struct _ProtCmdItem {
    uint8_t host;
    uint8_t device;
    uint8_t cmdSet;
    uint8_t cmdId;
    E_RecvCmdHandleListMask mask;
    void *userData;
    T_RecvCmdHandler pFunc;  // null: a matching frame is consumed without a call
} T_RecvCmdItem;

// The engine copies this record but not the items: they must outlive the registration.
typedef struct {
    T_RecvCmdItem *cmdList;
    E_ProtocolType protoType;
    uint16_t cmdCount;
} T_RecvCmdHandle;

// Completion of an asynchronous send; called exactly once per send that has one.
typedef void (*Command_SendCallback)(const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                     void *userData, E_UlkaStat ackStat);

#endif  // ULKA_TYPES_H
