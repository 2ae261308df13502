/*
 * Pins down the number format of firmware versions, the hardware texts, the memory layout of
 * VersionData and the 14-byte wire form of the heartbeat. Only constants, a structure and free
 * functions are involved, so no vehicle or set-up is needed.
 */
#include "vehicle/version.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KRO::ULKA;

TEST(FirmwareVersion, PacksOneBytePerPart) {
    struct Case {
        uint8_t a, b, c, d;
        FirmWare packed;
    } cases[] = {
        {3, 2, 36, 6, 0x03022406}, {3, 1, 10, 0, 0x03010A00}, {3, 3, 0, 0, 0x03030000},
        {3, 2, 15, 62, 0x03020F3E}, {0, 0, 0, 0, 0},           {255, 255, 255, 255, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Version::FW(c.a, c.b, c.c, c.d), c.packed);
    }
}

TEST(FirmwareVersion, VersionsCompareAsNumbers) {
    EXPECT_EQ(mandatoryVersionBase, Version::FW(3, 1, 10, 0));
    EXPECT_EQ(extendedVersionBase, Version::FW(3, 2, 36, 6));
    EXPECT_EQ(versionBase33, Version::FW(3, 3, 0, 0));
    EXPECT_GT(extendedVersionBase, mandatoryVersionBase);
    EXPECT_LT(extendedVersionBase, versionBase33);
    // Lower parts at their maximum must not outweigh a higher one: 0x0302FFFF is still below
    // 0x03030000.
    EXPECT_LT(Version::FW(3, 2, 255, 255), Version::FW(3, 3, 0, 0));
    EXPECT_GT(Version::FW(3, 4, 1, 20), versionBase33);
}

TEST(FirmwareVersion, HardwareTextsNameTheAircraft) {
    EXPECT_STREQ(Version::KX04, "KX04");
    EXPECT_STREQ(Version::Q8, "Q8");
    EXPECT_STREQ(Version::Q5, "Q5");
    EXPECT_STREQ(Version::KX07, "RQ251");
    EXPECT_STREQ(Version::KX07V2, "RQ252");
    EXPECT_STREQ(Version::KX09, "RQ253");
    EXPECT_STREQ(Version::KX02, "RQ781");
}

// The distances between offsets fix the field sizes too: 16 bytes for the serial (8 to 24), 12 for
// hwVersion (24 to 36) and 32 for version_name (40 to 72).
TEST(VersionData, FieldsSitWhereRepliesEmbedThem) {
    EXPECT_EQ(sizeof(Version::VersionData), 72u);
    EXPECT_EQ(offsetof(Version::VersionData, version_crc), 4u);
    EXPECT_EQ(offsetof(Version::VersionData, hw_serial_num), 8u);
    EXPECT_EQ(offsetof(Version::VersionData, hwVersion), 24u);
    EXPECT_EQ(offsetof(Version::VersionData, fwVersion), 36u);
    EXPECT_EQ(offsetof(Version::VersionData, version_name), 40u);
}

TEST(HeartBeatPack, EncodesLittleEndianInFieldOrder) {
    HeartBeatPack pack{0x81, 0x01, 0, {0}};
    uint8_t out[kHeartBeatPackSize];
    encodeHeartBeatPack(pack, out);
    const uint8_t first[] = {0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, first, sizeof(first)), 0);

    // The lowest byte goes first whatever the host's byte order, so 0x12345678 is sent as 78 56 34
    // 12.
    pack.seqNumber = 0x12345678;
    for (uint8_t i = 0; i < 8; ++i) {
        pack.data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    encodeHeartBeatPack(pack, out);
    const uint8_t later[] = {0x81, 0x01, 0x78, 0x56, 0x34, 0x12, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(std::memcmp(out, later, sizeof(later)), 0);
}

TEST(HeartBeatPack, DecodesWhatWasEncodedAndRefusesShortInput) {
    // Fifteen bytes, one more than a pack: the trailing 0xEE must be ignored, while 13 bytes are
    // refused. The sequence bytes 05 00 00 01 read as 0x01000005.
    const uint8_t wire[] = {0x03, 0x02, 0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE};
    HeartBeatPack pack{};
    EXPECT_FALSE(decodeHeartBeatPack(wire, 13, pack));
    EXPECT_FALSE(decodeHeartBeatPack(nullptr, 14, pack));
    ASSERT_TRUE(decodeHeartBeatPack(wire, sizeof(wire), pack));
    EXPECT_EQ(pack.deviceID, 0x03);
    EXPECT_EQ(pack.linkID, 0x02);
    EXPECT_EQ(uint32_t(pack.seqNumber), 0x01000005u);
    EXPECT_EQ(pack.data[0], 1);
    EXPECT_EQ(pack.data[7], 8);

    uint8_t again[kHeartBeatPackSize];
    encodeHeartBeatPack(pack, again);
    EXPECT_EQ(std::memcmp(again, wire, kHeartBeatPackSize), 0);
}
