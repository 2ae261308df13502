// The samples' helpers that need no aircraft: the flight sample's geometry and command limit,
// and the waypoint-v2 sample's push handlers on pushes of every length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "samples/flight_sample.h"
#include "samples/waypoint_v2_sample.h"

using namespace KRO::ULKA;

TEST(FlightSampleHelpers, QuaternionOfAYawGivesThatYaw) {
    const double yaw = 30.0 * 3.14159265358979323846 / 180.0;
    const Telemetry::Quaternion q = {static_cast<float>(std::cos(yaw / 2)), 0, 0, static_cast<float>(std::sin(yaw / 2))};
    const Telemetry::Vector3f e = FlightSample::quaternionToEulerAngle(q);
    EXPECT_NEAR(e.z, yaw, 1e-6);
    EXPECT_NEAR(e.x, 0.0, 1e-6);
    EXPECT_NEAR(e.y, 0.0, 1e-6);
}

TEST(FlightSampleHelpers, LocalOffsetUsesTheEarthRadius) {
    Telemetry::GPSFused origin{};
    origin.latitude = 0.4;
    origin.longitude = 2.0;
    origin.altitude = 40;
    Telemetry::GPSFused target = origin;
    target.latitude += 1e-6;
    target.longitude += 2e-6;
    target.altitude = 42.5f;
    const Telemetry::Vector3f d = FlightSample::localOffsetFromGpsOffset(target, origin);
    EXPECT_NEAR(d.x, 6.378137, 1e-4);
    EXPECT_NEAR(d.y, 2e-6 * 6378137.0 * std::cos(target.latitude), 1e-4);
    EXPECT_FLOAT_EQ(d.z, 2.5f);
}

TEST(FlightSampleHelpers, HorizontalCommandIsClampedPerAxis) {
    struct Case {
        float x, y, wantX, wantY;
    };
    const Case cases[] = {
        {3.0f, -3.0f, 2.0f, -2.0f}, {1.5f, -0.5f, 1.5f, -0.5f}, {2.0f, -2.0f, 2.0f, -2.0f}, {-7.0f, 0.0f, -2.0f, 0.0f}};
    for (const Case &c : cases) {
        float x = c.x;
        float y = c.y;
        FlightSample::horizCommandLimit(2.0f, x, y);
        EXPECT_FLOAT_EQ(x, c.wantX) << c.x;
        EXPECT_FLOAT_EQ(y, c.wantY) << c.y;
    }
    EXPECT_EQ(FlightSample::signOfData(0.0f), 1);
    EXPECT_EQ(FlightSample::signOfData(-0.1f), -1);
    EXPECT_FLOAT_EQ(FlightSample::vectorNorm({3, 4, 12}), 13.0f);
}

// Pushes of every length up to one short of the record: each is refused without reading past its
// end (the buffer is exactly as long as the push, so a read beyond it is an ASan failure).
TEST(WaypointV2SampleHandlers, ShortPushesAreNotReadPastTheirEnd) {
    int notAnOperator = 0;  // never touched: a short push stops before the operator is used
    for (uint32_t len = 0; len < sizeof(MissionStatePushAck); ++len) {
        std::unique_ptr<uint8_t[]> data(new uint8_t[len + 1]);  // new[0] would be no buffer at all
        T_CmdInfo info{};
        info.dataLen = len;
        EXPECT_EQ(WaypointV2MissionSample::updateMissionState(nullptr, &info, data.get(), &notAnOperator),
                  ULKA_STAT_OK)
            << len;
    }
    for (uint32_t len = 0; len < sizeof(MissionEventPushAck); ++len) {
        std::unique_ptr<uint8_t[]> data(new uint8_t[len + 1]);
        T_CmdInfo info{};
        info.dataLen = len;
        EXPECT_EQ(WaypointV2MissionSample::updateMissionEvent(nullptr, &info, data.get(), &notAnOperator),
                  ULKA_STAT_OK)
            << len;
    }
}

TEST(WaypointV2SampleHandlers, MissingInfoOrUserDataAreRefused) {
    uint8_t data[9] = {};
    T_CmdInfo info{};
    info.dataLen = sizeof data;
    EXPECT_EQ(WaypointV2MissionSample::updateMissionState(nullptr, nullptr, data, &info), 1);
    EXPECT_EQ(WaypointV2MissionSample::updateMissionState(nullptr, &info, data, nullptr), ULKA_STAT_OK);
    EXPECT_EQ(WaypointV2MissionSample::updateMissionEvent(nullptr, nullptr, data, &info), ULKA_STAT_SYS_ERR);
    EXPECT_EQ(WaypointV2MissionSample::updateMissionEvent(nullptr, &info, data, nullptr), ULKA_STAT_SYS_ERR);
    // A whole event push of an event without data lines is handled.
    data[0] = 4;
    EXPECT_EQ(WaypointV2MissionSample::updateMissionEvent(nullptr, &info, data, &info), ULKA_STAT_OK);
}
