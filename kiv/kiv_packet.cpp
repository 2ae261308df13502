/*
 * Reads, writes and checks packet headers as bytes in little-endian order, so neither host byte
 * order nor struct padding reaches the wire. A receiver calls kiv_packet_check_header first to
 * learn the total length from the header, and kiv_packet_check_crc once all those bytes are there.
 * The checksum is a table-driven CRC-16 whose table is computed at compile time.
 */
#include "kiv/internal/kiv_packet.h"

#include <array>

#define TAG "KIV_LINK:"

namespace {

// Entry i is the checksum register after the eight bits of i have been shifted out, lowest bit
// first.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t v = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // For i = 1 the first step gives 0x8408, three shifts lead to 0x1081, the fifth step
            // gives 0x8C48, and three more shifts end at 0x1189.
            v = (v & 1u) ? static_cast<uint16_t>((v >> 1) ^ 0x8408u) : static_cast<uint16_t>(v >> 1);
        }
        table[i] = v;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1189 && kCrcTable[2] == 0x2312 && kCrcTable[3] == 0x329B, "reflected 0x1021");


}  // namespace

// A plain array can't be initialised from a std::array, so these macros spell out its 256 elements
// in blocks of 8 and 64.
#define KIV_T(i) kCrcTable[i]
#define KIV_T8(i) KIV_T(i), KIV_T(i + 1), KIV_T(i + 2), KIV_T(i + 3), KIV_T(i + 4), KIV_T(i + 5), KIV_T(i + 6), KIV_T(i + 7)
#define KIV_T64(i) KIV_T8(i), KIV_T8(i + 8), KIV_T8(i + 16), KIV_T8(i + 24), KIV_T8(i + 32), KIV_T8(i + 40), \
                   KIV_T8(i + 48), KIV_T8(i + 56)
const uint16_t s_crc16_table[256] = {KIV_T64(0), KIV_T64(64), KIV_T64(128), KIV_T64(192)};
#undef KIV_T64
#undef KIV_T8
#undef KIV_T

uint16_t kiv_crc16_update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(s_crc16_table[(crc ^ byte) & 0xFFu] ^ (crc >> 8));
}

// Covers each byte as it stands, including a checksum field if there is one. Empty input gives the
// start value, not 0.
uint16_t kiv_crc16_calc(const uint8_t *data, uint32_t length) {
    uint16_t crc = KIV_CRC16_INIT;
    for (uint32_t i = 0; i < length; ++i) {
        crc = kiv_crc16_update(crc, data[i]);
    }
    return crc;
}

// Sender and receiver both count the checksum field as zero, so the result can be compared with
// the value stored in that field. Null or empty input gives 0.
uint16_t calucate_crc16(uint8_t *packet, uint16_t length) {
    if (packet == nullptr || length == 0) {
        return 0;
    }
    KIV_LOG_D(TAG, "crc length %d", length);
    // The crc field counts as zero without touching the buffer, which another thread may read.
    uint16_t crc = KIV_CRC16_INIT;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t byte = (i == KIV_PKT_OFF_CRC || i == KIV_PKT_OFF_CRC + 1) ? 0 : packet[i];
        crc = kiv_crc16_update(crc, byte);
    }
    return crc;
}

// The bytes 0x34, 0x12 give 0x1234. No bounds are checked in these accessors; the caller must know
// that the packet reaches far enough.
uint16_t kiv_pkt_get16(const uint8_t *packet, uint32_t offset) {
    return static_cast<uint16_t>(packet[offset] | (packet[offset + 1] << 8));
}

uint32_t kiv_pkt_get32(const uint8_t *packet, uint32_t offset) {
    return static_cast<uint32_t>(packet[offset]) | (static_cast<uint32_t>(packet[offset + 1]) << 8) |
           (static_cast<uint32_t>(packet[offset + 2]) << 16) | (static_cast<uint32_t>(packet[offset + 3]) << 24);
}

void kiv_pkt_put16(uint8_t *packet, uint32_t offset, uint16_t value) {
    packet[offset] = static_cast<uint8_t>(value);
    packet[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void kiv_pkt_put32(uint8_t *packet, uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
        packet[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void kiv_packet_header_read(const uint8_t *p, kiv_packet_header *h) {
    h->version = kiv_pkt_get16(p, KIV_PKT_OFF_VERSION);
    h->src_pad = kiv_pkt_get16(p, KIV_PKT_OFF_SRC_PAD);
    h->src_device_type = p[KIV_PKT_OFF_SRC_TYPE];
    h->src_device_index = p[KIV_PKT_OFF_SRC_INDEX];
    h->dst_pad = kiv_pkt_get16(p, KIV_PKT_OFF_DST_PAD);
    h->dst_device_type = p[KIV_PKT_OFF_DST_TYPE];
    h->dst_device_index = p[KIV_PKT_OFF_DST_INDEX];
    h->src_channel = kiv_pkt_get16(p, KIV_PKT_OFF_SRC_CHANNEL);
    h->dst_channel = kiv_pkt_get16(p, KIV_PKT_OFF_DST_CHANNEL);
    h->type = kiv_pkt_get16(p, KIV_PKT_OFF_TYPE);
    h->seq = kiv_pkt_get16(p, KIV_PKT_OFF_SEQ);
    h->crc = kiv_pkt_get16(p, KIV_PKT_OFF_CRC);
    h->payload_len = kiv_pkt_get32(p, KIV_PKT_OFF_PAYLOAD_LEN);
}

// The checksum is written as it stands in the struct and isn't computed here. The buffer must have
// room for a whole header.
void kiv_packet_header_write(const kiv_packet_header *h, uint8_t *p) {
    kiv_pkt_put16(p, KIV_PKT_OFF_VERSION, h->version);
    kiv_pkt_put16(p, KIV_PKT_OFF_SRC_PAD, h->src_pad);
    p[KIV_PKT_OFF_SRC_TYPE] = h->src_device_type;
    p[KIV_PKT_OFF_SRC_INDEX] = h->src_device_index;
    kiv_pkt_put16(p, KIV_PKT_OFF_DST_PAD, h->dst_pad);
    p[KIV_PKT_OFF_DST_TYPE] = h->dst_device_type;
    p[KIV_PKT_OFF_DST_INDEX] = h->dst_device_index;
    kiv_pkt_put16(p, KIV_PKT_OFF_SRC_CHANNEL, h->src_channel);
    kiv_pkt_put16(p, KIV_PKT_OFF_DST_CHANNEL, h->dst_channel);
    kiv_pkt_put16(p, KIV_PKT_OFF_TYPE, h->type);
    kiv_pkt_put16(p, KIV_PKT_OFF_SEQ, h->seq);
    kiv_pkt_put16(p, KIV_PKT_OFF_CRC, h->crc);
    kiv_pkt_put32(p, KIV_PKT_OFF_PAYLOAD_LEN, h->payload_len);
}

// Needs only the header to be present: avail may be less than the resulting total, and the caller
// then has to fetch the rest. room is what the whole packet must fit into. total is written only
// on success.
int32_t kiv_packet_check_header(const uint8_t *packet, uint32_t avail, uint32_t room, uint32_t *total) {
    if (packet == nullptr || total == nullptr || avail < KIV_PACKET_HEADER_LEN) {
        return KIV_RET_PARAM_ERR;
    }
    uint16_t version = kiv_pkt_get16(packet, KIV_PKT_OFF_VERSION);
    uint32_t payload = kiv_pkt_get32(packet, KIV_PKT_OFF_PAYLOAD_LEN);
    uint32_t maxPayload;
    // The version decides how much payload is allowed; an unsettled peer is held to the legacy
    // limit, and an unknown version is refused.
    if (version == KIV_VERSION_CURRENT) {
        maxPayload = KIV_PACKET_MAX_PAYLOAD;
    } else if (version == KIV_VERSION_LEGACY || version == KIV_VERSION_UNSETTLED) {
        maxPayload = KIV_PACKET_LEGACY_MAX_PAYLOAD;
    } else {
        return KIV_RET_CRC_ERR;
    }
    // The whole 32-bit field is compared, so a length whose low 16 bits look small is no way in.
    if (payload > maxPayload || payload + KIV_PACKET_HEADER_LEN > room) {
        return KIV_RET_CRC_ERR;
    }
    *total = payload + KIV_PACKET_HEADER_LEN;
    return KIV_RET_SUCCESS;
}

// Expects all total bytes in the buffer. Only the current version carries a checksum; for other
// versions the field must be zero. Unknown versions aren't refused here, which is the task of
// kiv_packet_check_header.
int32_t kiv_packet_check_crc(uint8_t *packet, uint32_t total) {
    if (packet == nullptr || total < KIV_PACKET_HEADER_LEN || total > KIV_PACKET_MAX_LEN) {
        return KIV_RET_PARAM_ERR;
    }
    uint16_t version = kiv_pkt_get16(packet, KIV_PKT_OFF_VERSION);
    uint16_t crc = kiv_pkt_get16(packet, KIV_PKT_OFF_CRC);
    if (version == KIV_VERSION_CURRENT) {
        uint16_t calc = calucate_crc16(packet, static_cast<uint16_t>(total));
        if (calc != crc) {
            KIV_LOG_E(TAG, "calc crc %d recv crc %d", calc, crc);
            return KIV_RET_CRC_ERR;
        }
        return KIV_RET_SUCCESS;
    }
    if (crc != 0) {
        KIV_LOG_E(TAG, "crc 0 recv crc %d", crc);
        return KIV_RET_CRC_ERR;
    }
    return KIV_RET_SUCCESS;
}
