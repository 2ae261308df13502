/*
 * Checks the topic table and the value types that telemetry bytes are copied into. The table tests
 * compare rows with fixed numbers; the value tests lay out a wire buffer by hand, copy it over the
 * type with memcpy and read the fields back. That works only while the types are packed exactly as
 * the wire is, so a moved or padded field shows up as a wrong value.
 */
#include "vehicle/telemetry_topics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace KRO::ULKA;
using namespace KRO::ULKA::Telemetry;

TEST(TopicTable, HoldsFortySevenRowsInTopicOrder) {
    EXPECT_EQ(TOTAL_TOPIC_NUMBER, 47);
    EXPECT_EQ(sizeof(TopicDataBase) / sizeof(TopicDataBase[0]), 47u);
    std::set<uint32_t> uids;
    for (int i = 0; i < TOTAL_TOPIC_NUMBER; ++i) {
        // The table is indexed directly by topic name, so a row out of place would give one topic
        // the identifier and size of another.
        EXPECT_EQ(TopicDataBase[i].name, i);
        uids.insert(TopicDataBase[i].uid);
    }
    EXPECT_EQ(uids.size(), 47u) << "identifiers are unique";
}

// 255 stands for no package, as 0 is a valid package number. The table is global, so this holds
// only while no other test in the process has left a topic bound.
TEST(TopicTable, StartsWithEveryTopicUnbound) {
    for (const TopicRecord &row : TopicDataBase) {
        EXPECT_EQ(row.freq, 0) << row.name;
        EXPECT_EQ(row.pkgID, 255) << row.name;
        EXPECT_EQ(row.latest, nullptr) << row.name;
    }
}

TEST(TopicTable, SampledRowsReadExactly) {
    struct Case {
        TopicName name;
        uint32_t uid;
        size_t size;
        uint16_t maxFreq;
    } cases[] = {
        {TOPIC_QUATERNION, 0xA493281F, 16, 200},
        {TOPIC_ACCELERATION_RAW, 0xC3503A6E, 12, 400},
        {TOPIC_VELOCITY, 0x18FB271D, 13, 200},
        {TOPIC_ALTITUDE_OF_HOMEPOINT, 0x252C164B, 4, 1},
        {TOPIC_GPS_FUSED, 0x4B19A8C7, 22, 50},
        {TOPIC_GPS_POSITION, 0x0C949E94, 12, 5},
        {TOPIC_GPS_DETAILS, 0x81FED54E, 36, 5},
        {TOPIC_RTK_YAW, 0xF45D73FD, 2, 5},
        {TOPIC_GIMBAL_ANGLES, 0x01F71678, 12, 50},
        {TOPIC_STATUS_FLIGHT, 0x20CFB02A, 1, 50},
        {TOPIC_HARD_SYNC, 0xECBEF06D, 55, 400},
        {TOPIC_ESC_DATA, 0xAAA0F589, 80, 50},
        {TOPIC_FLIGHT_ANOMALY, 0x0A624B4B, 4, 50},
        {TOPIC_AVOID_DATA, 0xF6405DAA, 25, 100},
        {TOPIC_HOME_POINT_INFO, 0xBFE4B520, 16, 50},
        {TOPIC_DUAL_GIMBAL_DATA, 0xCFEEA4FA, 34, 50},
        {TOPIC_THREE_GIMBAL_DATA, 0x19D374A0, 51, 50},
    };
    for (const Case &c : cases) {
        const TopicRecord &row = TopicDataBase[c.name];
        EXPECT_EQ(row.uid, c.uid) << c.name;
        EXPECT_EQ(row.size, c.size) << c.name;
        EXPECT_EQ(row.maxFreq, c.maxFreq) << c.name;
    }
    EXPECT_EQ(UID_DUAL_GIMBAL_FULL_DATA, 0xCFEEA4FAu);
    EXPECT_EQ(UID_THREE_GIMBAL_FULL_DATA, 0x19D374A0u);
    EXPECT_EQ(UID_QUATERNION, 0xA493281Fu);
    EXPECT_EQ(TOPIC_STATUS_FLIGHT, 0x1A);
}

TEST(TopicTable, RowSizesAreTheValueTypeSizes) {
    // The build checks each row against its type; spot-check the one-byte rows read as u8.
    EXPECT_EQ(sizeof(TypeMap<TOPIC_STATUS_FLIGHT>::type), 1u);
    EXPECT_EQ(sizeof(TypeMap<TOPIC_STATUS_DISPLAYMODE>::type), 1u);
    EXPECT_EQ(sizeof(TypeMap<TOPIC_HARD_SYNC>::type), TopicDataBase[TOPIC_HARD_SYNC].size);
    size_t total = 0;
    for (const TopicRecord &row : TopicDataBase) {
        total += row.size;
    }
    // The sum also covers the rows that the sampled test leaves out.
    EXPECT_EQ(total, 630u);
}

TEST(TopicValues, GpsFusedReadsTheWireBytes) {
    const double lon = 1.9879, lat = 0.3927;
    const float alt = 120.5f;
    const uint16_t sats = 17;
    uint8_t wire[22];
    // Longitude, latitude, altitude and a two-byte count lie at 0, 8, 16 and 20 with no padding;
    // 17 satellites are the bytes 11 00 in hex.
    std::memcpy(wire, &lon, 8);
    std::memcpy(wire + 8, &lat, 8);
    std::memcpy(wire + 16, &alt, 4);
    wire[20] = static_cast<uint8_t>(sats);
    wire[21] = static_cast<uint8_t>(sats >> 8);
    TypeMap<TOPIC_GPS_FUSED>::type v;
    std::memcpy(&v, wire, sizeof(v));
    // The casts make copies, as a reference may not be bound to a packed field.
    EXPECT_EQ(double(v.longitude), lon);
    EXPECT_EQ(double(v.latitude), lat);
    EXPECT_EQ(float(v.altitude), alt);
    EXPECT_EQ(uint16_t(v.visibleSatelliteNumber), 17);
}

TEST(TopicValues, AvoidanceFlagsRunFromBitZero) {
    uint8_t wire[25] = {0};
    const float down = 0.7f;
    std::memcpy(wire, &down, 4);
    // 0x21 is bits 0 and 5, the first and last of the six health flags, which follow 24 bytes of
    // distances.
    wire[24] = 0x21;  // down and up healthy
    RelativePosition v;
    std::memcpy(&v, wire, sizeof(v));
    EXPECT_EQ(float(v.down), down);
    EXPECT_EQ(v.downHealth, 1);
    EXPECT_EQ(v.frontHealth, 0);
    EXPECT_EQ(v.leftHealth, 0);
    EXPECT_EQ(v.upHealth, 1);
    EXPECT_EQ(v.reserved, 0);
}

TEST(TopicValues, GimbalRecordsFollowPayloadPositions) {
    uint8_t wire[51] = {0};
    for (int i = 0; i < 3; ++i) {
        // Records are 17 bytes, with pitch at 0 and mode at 16: for i = 1 that puts -20.0 at byte
        // 17 and mode 2 at byte 33.
        const float pitch = -10.0f * (i + 1);
        std::memcpy(wire + 17 * i, &pitch, 4);
        wire[17 * i + 16] = static_cast<uint8_t>(i + 1);  // mode
    }
    GimbalThreeData three;
    std::memcpy(&three, wire, sizeof(three));
    GimbalDualData dual;
    // The dual type takes the first two records, 34 of the 51 bytes, so it reads the same
    // positions.
    std::memcpy(&dual, wire, sizeof(dual));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(float(three.gbData[i].pitch), -10.0f * (i + 1));
        EXPECT_EQ(three.gbData[i].mode, i + 1);
    }
    EXPECT_EQ(float(dual.gbData[1].pitch), -20.0f);
    EXPECT_EQ(offsetof(GimbalSingleData, status), 12u);
    EXPECT_EQ(offsetof(GimbalSingleData, mode), 16u);
}

// The velocity vector takes bytes 0 to 11, which leaves the flags at byte 12.
TEST(TopicValues, VelocityHealthIsBitZeroAfterTheVector) {
    uint8_t wire[13] = {0};
    wire[12] = 0x01;
    TypeMap<TOPIC_VELOCITY>::type v;
    std::memcpy(&v, wire, sizeof(v));
    EXPECT_EQ(v.health, 1);
    EXPECT_EQ(v.reserve, 0);
}

// The numbers come over the wire as plain bytes, so they must not shift when an entry is added.
TEST(VehicleStatusCodes, FlightStatusAndDisplayModesKeepTheirValues) {
    EXPECT_EQ(VehicleStatus::FlightStatus::STOPED, 0);
    EXPECT_EQ(VehicleStatus::FlightStatus::ON_GROUND, 1);
    EXPECT_EQ(VehicleStatus::FlightStatus::IN_AIR, 2);
    EXPECT_EQ(VehicleStatus::DisplayMode::MODE_P_GPS, 6);
    EXPECT_EQ(VehicleStatus::DisplayMode::MODE_AUTO_LANDING, 12);
    EXPECT_EQ(VehicleStatus::DisplayMode::MODE_NAVI_SDK_CTRL, 17);
    EXPECT_EQ(VehicleStatus::DisplayMode::MODE_FORCE_AUTO_LANDING, 33);
    EXPECT_EQ(VehicleStatus::DisplayMode::MODE_ENGINE_START, 41);
    EXPECT_EQ(VehicleStatus::DisplayMode::MODE_RESERVED_42, 42);
}
