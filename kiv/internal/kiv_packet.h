// The pipeline protocol's packet: a 24-byte header and its payload, the versions, device and
// packet types, the CRC16 and the check every received packet passes before it is used.
#ifndef KIV_PACKET_H
#define KIV_PACKET_H

#include <cstdint>

#include "kiv/kiv_sys.h"

typedef struct __attribute__((packed)) {
    uint16_t version;
    uint16_t src_pad;  // always 0x00FF
    uint8_t src_device_type;
    uint8_t src_device_index;
    uint16_t dst_pad;  // always 0x00FF
    uint8_t dst_device_type;
    uint8_t dst_device_index;
    uint16_t src_channel;
    uint16_t dst_channel;
    uint16_t type;
    uint16_t seq;
    uint16_t crc;
    uint32_t payload_len;
} kiv_packet_header;
static_assert(sizeof(kiv_packet_header) == 24, "packet header is 24 bytes");

#define KIV_PACKET_HEADER_LEN 24u
#define KIV_PKT_OFF_VERSION 0u
#define KIV_PKT_OFF_SRC_PAD 2u
#define KIV_PKT_OFF_SRC_TYPE 4u
#define KIV_PKT_OFF_SRC_INDEX 5u
#define KIV_PKT_OFF_DST_PAD 6u
#define KIV_PKT_OFF_DST_TYPE 8u
#define KIV_PKT_OFF_DST_INDEX 9u
#define KIV_PKT_OFF_SRC_CHANNEL 10u
#define KIV_PKT_OFF_DST_CHANNEL 12u
#define KIV_PKT_OFF_TYPE 14u
#define KIV_PKT_OFF_SEQ 16u
#define KIV_PKT_OFF_CRC 18u
#define KIV_PKT_OFF_PAYLOAD_LEN 20u
#define KIV_PKT_PAD 0x00FFu

#define KIV_VERSION_CURRENT 0x1002u
#define KIV_VERSION_LEGACY 0x1001u
#define KIV_VERSION_UNSETTLED 0x66DDu

// Largest packets: a pool block on the current version, a sub-block on the legacy one.
#define KIV_PACKET_MAX_LEN 57344u
#define KIV_PACKET_MAX_PAYLOAD (KIV_PACKET_MAX_LEN - KIV_PACKET_HEADER_LEN)
#define KIV_PACKET_LEGACY_MAX_LEN 4096u
#define KIV_PACKET_LEGACY_MAX_PAYLOAD (KIV_PACKET_LEGACY_MAX_LEN - KIV_PACKET_HEADER_LEN)
// Every packet starts a slot of this many bytes in a bulk command; shorter ones are padded.
#define KIV_PACKET_SLOT_LEN 4096u

typedef enum : uint32_t {
    KIV_DEVICE_ROUTER = 0,
    KIV_DEVICE_TOVA = 1,
    KIV_DEVICE_BREM = 2,
    KIV_DEVICE_ULKA = 3,
} kiv_device_t;

// Packet type bits and the values in use.
#define KIV_PKT_BIT_ACK 0x0001u
#define KIV_PKT_BIT_LAST 0x0002u
#define KIV_PKT_BIT_CONNECT 0x0004u
#define KIV_PKT_BIT_CLOSE 0x0008u
#define KIV_PKT_BIT_RELIABLE 0x0010u
#define KIV_PKT_BIT_RESET 0x0040u
#define KIV_PKT_BIT_HEARTBEAT 0x0080u
#define KIV_PKT_BIT_ACK_REQ 0x0100u
#define KIV_PKT_BIT_FLOW 0x0200u
#define KIV_PKT_BIT_CONGESTION 0x0400u
#define KIV_PKT_BIT_DATA 0x8000u

#define KIV_PKT_ACK 0x0001u
#define KIV_PKT_CONNECT 0x0004u
#define KIV_PKT_CONNECT_RELIABLE 0x0014u
#define KIV_PKT_CONNECT_ACK 0x0005u
#define KIV_PKT_CLOSE 0x0008u
#define KIV_PKT_CLOSE_ACK 0x0009u
#define KIV_PKT_RESET 0x0040u
#define KIV_PKT_HEARTBEAT 0x0080u
#define KIV_PKT_HEARTBEAT_ACK 0x0081u
#define KIV_PKT_FLOW_CONTROL 0x0200u
#define KIV_PKT_CONGESTION 0x0400u
#define KIV_PKT_DATA 0x8000u
#define KIV_PKT_DATA_LAST 0x8002u
#define KIV_PKT_DATA_ACK 0x8001u
#define KIV_PKT_DATA_LOST 0x8101u
#define KIV_PKT_DATA_ACK_REQ 0x8100u
#define KIV_PKT_DATA_ACK_FIN 0x8003u

#define KIV_CRC16_INIT 0x3692u
extern const uint16_t s_crc16_table[256];

uint16_t kiv_crc16_update(uint16_t crc, uint8_t byte);
uint16_t kiv_crc16_calc(const uint8_t *data, uint32_t length);
// CRC of the first length bytes with the crc field counted as zero; the buffer is left as it
// was. 0 for a null buffer or length 0.
uint16_t calucate_crc16(uint8_t *packet, uint16_t length);

// Little-endian field access on a packet buffer.
uint16_t kiv_pkt_get16(const uint8_t *packet, uint32_t offset);
uint32_t kiv_pkt_get32(const uint8_t *packet, uint32_t offset);
void kiv_pkt_put16(uint8_t *packet, uint32_t offset, uint16_t value);
void kiv_pkt_put32(uint8_t *packet, uint32_t offset, uint32_t value);
void kiv_packet_header_read(const uint8_t *packet, kiv_packet_header *header);
void kiv_packet_header_write(const kiv_packet_header *header, uint8_t *packet);

// Whether a received header may be taken: a known version, total at least 24 and within
// `room`, payload_len equal to total - 24 and within the version's largest packet. On success
// *total is header plus payload. Checked before a byte beyond the header is read.
int32_t kiv_packet_check_header(const uint8_t *packet, uint32_t avail, uint32_t room, uint32_t *total);
// The check value of a whole packet of `total` bytes: CRC on the current version, a zero crc
// field otherwise. 0 or KIV_RET_CRC_ERR.
int32_t kiv_packet_check_crc(uint8_t *packet, uint32_t total);

#endif  // KIV_PACKET_H
