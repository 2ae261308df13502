/*
 * Pins the packet format down to single bytes: the CRC, the header layout, the length limits and
 * the records that travel through queues. No stack is needed; most tests build a packet with
 * MakePacket, overwrite one field and see what the check says. For a received packet the header
 * check comes first, since it yields the total length over which the CRC check then runs.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kiv/internal/kiv_packet.h"
#include "kiv/kiv_queue.h"
#include "kiv/kiv_env.h"
#include "sim/frames.h"

using namespace kiv_test;
namespace sim = KRO::ULKA::sim;

TEST(KivCrc, TableEntriesAndCheckValues) {
    struct Case {
        int index;
        uint16_t value;
    };
    // Entries of the reflected 0x1021 table.
    const Case cases[] = {{0, 0x0000}, {1, 0x1189}, {2, 0x2312}, {3, 0x329B}, {128, 0x8408}, {255, 0x0F78}};
    // Entry 128 is the reflected polynomial itself, 0x8408.
    for (const Case &c : cases) EXPECT_EQ(s_crc16_table[c.index], c.value) << c.index;
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Differs from the result below for the same nine digits, so this function does not simply run
    // the table from 0.
    EXPECT_EQ(kiv_crc16_calc(check, sizeof(check)), 0x7109);
    // The same table from 0 gives the published CRC-16/KERMIT check value.
    uint16_t kermit = 0;
    for (uint8_t b : check) kermit = kiv_crc16_update(kermit, b);
    EXPECT_EQ(kermit, 0x2189);
}

TEST(KivCrc, HeartbeatRequestHeaderBytes) {
    struct Case {
        uint16_t version;
        const char *hex;
    };
    // Fields are little-endian: version 0x1002 is sent as 02 10, and the CRC 0x6EDD as DD 6E at
    // offset 18. The unsettled and legacy headers leave the CRC field at zero.
    const Case cases[] = {
        {KIV_VERSION_CURRENT, "02 10 FF 00 03 00 FF 00 00 01 00 00 00 00 80 00 00 00 DD 6E 00 00 00 00"},
        {KIV_VERSION_UNSETTLED, "DD 66 FF 00 03 00 FF 00 00 01 00 00 00 00 80 00 00 00 00 00 00 00 00 00"},
        {KIV_VERSION_LEGACY, "01 10 FF 00 03 00 FF 00 00 01 00 00 00 00 80 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case &c : cases) {
        Bytes p = MakePacket(c.version, 3, 0, 0, 1, KIV_PKT_HEARTBEAT);
        EXPECT_EQ(sim::hex(p), sim::hex(sim::fromHex(c.hex))) << std::hex << c.version;
    }
}

TEST(KivCrc, CalculationLeavesTheCrcFieldAsItWas) {
    Bytes p = MakePacket(KIV_VERSION_CURRENT, 3, 0, 0, 1, KIV_PKT_HEARTBEAT, {}, false);
    for (uint16_t field : {0x0000, 0x1234, 0xFFFF}) {
        kiv_pkt_put16(p.data(), KIV_PKT_OFF_CRC, field);
        // The result is the same for each field value, because the CRC is computed as if its own
        // field were zero. It is the DD 6E of the header bytes above.
        EXPECT_EQ(calucate_crc16(p.data(), static_cast<uint16_t>(p.size())), 0x6EDD);
        EXPECT_EQ(kiv_pkt_get16(p.data(), KIV_PKT_OFF_CRC), field);
    }
    // A null buffer or a zero length gives 0 instead of being read.
    EXPECT_EQ(calucate_crc16(nullptr, 24), 0);
    EXPECT_EQ(calucate_crc16(p.data(), 0), 0);
}

TEST(KivPacket, HeaderChecksEveryLengthBeforeUse) {
    struct Case {
        const char *name;
        uint16_t version;
        uint32_t payloadLen;
        uint32_t room;
        int32_t result;
        uint32_t total;
    };
    // The limits include the 24-byte header: 57320 + 24 = 57344 and, for legacy, 4072 + 24 = 4096.
    // The large values catch sums that wrap: 65512 + 24 is 0 in 16 bits, 0x00010000 looks like an
    // empty payload once cut to 16 bits, and 0xFFFFFFFF + 24 is 23 in 32 bits.
    const Case cases[] = {
        {"header only", KIV_VERSION_CURRENT, 0, 57344, KIV_RET_SUCCESS, 24},
        {"largest current", KIV_VERSION_CURRENT, 57320, 57344, KIV_RET_SUCCESS, 57344},
        {"one past the block", KIV_VERSION_CURRENT, 57321, 65535, KIV_RET_CRC_ERR, 0},
        {"beyond the buffer", KIV_VERSION_CURRENT, 10000, 4096, KIV_RET_CRC_ERR, 0},
        {"largest legacy", KIV_VERSION_LEGACY, 4072, 57344, KIV_RET_SUCCESS, 4096},
        {"legacy past a sub-block", KIV_VERSION_LEGACY, 4073, 57344, KIV_RET_CRC_ERR, 0},
        {"16-bit total below 24", KIV_VERSION_CURRENT, 65512, 65535, KIV_RET_CRC_ERR, 0},
        {"high bits only", KIV_VERSION_CURRENT, 0x00010000, 65535, KIV_RET_CRC_ERR, 0},
        {"all ones", KIV_VERSION_CURRENT, 0xFFFFFFFF, 65535, KIV_RET_CRC_ERR, 0},
        {"unknown version", 0x0000, 0, 57344, KIV_RET_CRC_ERR, 0},
        {"another unknown version", 0x1003, 0, 57344, KIV_RET_CRC_ERR, 0},
    };
    for (const Case &c : cases) {
        Bytes p = MakePacket(c.version, 0, 1, 3, 0, KIV_PKT_DATA);
        // Only the claimed length changes; the buffer remains 24 bytes long. The stamped CRC no
        // longer fits, yet valid lengths pass, so this check does not look at the CRC.
        kiv_pkt_put32(p.data(), KIV_PKT_OFF_PAYLOAD_LEN, c.payloadLen);
        uint32_t total = 0;
        EXPECT_EQ(kiv_packet_check_header(p.data(), 24, c.room, &total), c.result) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
    }
    Bytes p = MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_DATA);
    uint32_t total = 0;
    // Too few bytes for a header is a parameter error, kept apart from the CRC error that bad
    // header contents give.
    EXPECT_EQ(kiv_packet_check_header(p.data(), 23, 4096, &total), KIV_RET_PARAM_ERR);
}

TEST(KivPacket, CrcCheckByVersion) {
    Bytes current = MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_DATA, Bytes(100, 7));
    EXPECT_EQ(kiv_packet_check_crc(current.data(), 124), KIV_RET_SUCCESS);
    // Flips one payload bit: offset 50 lies past the 24 header bytes.
    current[50] ^= 1;
    EXPECT_EQ(kiv_packet_check_crc(current.data(), 124), KIV_RET_CRC_ERR);
    // Current version with a zero field whose computed CRC is not zero.
    Bytes zero = MakePacket(KIV_VERSION_CURRENT, 0, 1, 3, 0, KIV_PKT_DATA, {}, false);
    EXPECT_EQ(kiv_packet_check_crc(zero.data(), 24), KIV_RET_CRC_ERR);
    Bytes legacy = MakePacket(KIV_VERSION_LEGACY, 0, 1, 3, 0, KIV_PKT_DATA, Bytes(76, 1));
    // A legacy packet passes with a zero CRC field, which the current version does not allow.
    EXPECT_EQ(kiv_packet_check_crc(legacy.data(), 100), KIV_RET_SUCCESS);
    // A legacy field that is not zero is still compared, so a wrong value fails.
    kiv_pkt_put16(legacy.data(), KIV_PKT_OFF_CRC, 1);
    EXPECT_EQ(kiv_packet_check_crc(legacy.data(), 100), KIV_RET_CRC_ERR);
}

TEST(KivPacket, WireRecordsArePackedAndPointerSized) {
    EXPECT_EQ(sizeof(kiv_packet_header), 24u);
    EXPECT_EQ(sizeof(kiv_layer_msg), 8u + sizeof(void *));
    // The odd sizes, 7 and 9, are possible only without padding.
    EXPECT_EQ(sizeof(kiv_congestion_info), 7u);
    EXPECT_EQ(sizeof(kiv_route_entry), 9u);
    // A pointer survives the trip through a message.
    int object = 0;
    kiv_layer_msg msg = {};
    msg.data = reinterpret_cast<uintptr_t>(&object);
    uint8_t bytes[sizeof(msg)];
    // Copying the raw bytes out and back does what a queue does with a message.
    memcpy(bytes, &msg, sizeof(msg));
    kiv_layer_msg back;
    memcpy(&back, bytes, sizeof(back));
    EXPECT_EQ(reinterpret_cast<int *>(back.data), &object);
}

TEST(KivQueue, CongestionRecordTravelsInsideTheMessage) {
    kiv_congestion_info info = {1, 1, 0, -2, 0};
    kiv_layer_msg msg;
    // The filler would show up in the comparison below if packing left any byte of the record
    // unwritten.
    memset(&msg, 0xEE, sizeof(msg));
    kiv_congestion_msg_pack(&info, &msg);
    uint8_t bytes[sizeof(msg)];
    memcpy(bytes, &msg, sizeof(msg));
    EXPECT_EQ(bytes[0], 20);
    const uint8_t expected[7] = {1, 1, 0, 0xFE, 0xFF, 0, 0};
    // The record sits in bytes 4 to 10 of the message itself, so there is no pool buffer to give
    // back. The -2 appears as FE FF, low byte first.
    EXPECT_EQ(memcmp(bytes + 4, expected, 7), 0);
    kiv_congestion_info back = {};
    kiv_congestion_msg_unpack(&msg, &back);
    EXPECT_EQ(memcmp(&back, &info, sizeof(info)), 0);
}
