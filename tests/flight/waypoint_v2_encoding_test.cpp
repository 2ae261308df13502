/*
 * Exercises the waypoint V2 encoding functions directly, with no link or aircraft involved. A
 * mission in radians is first turned into records with metre offsets, and missionEncode then cuts
 * these into chunks, one per call. ActionsEncode does the same for actions. Both encoders keep
 * their position between calls, so a test resets them or reads the start index to know where the
 * next call begins. Downloads run the other way, through missionDecode and the conversion back to
 * radians. Expected sizes and hex strings pin the wire layout, so a change in field order or
 * packing shows here first.
 */
#include "flight/internal/waypoint_v2_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "flight/control_fixture.h"
#include "sim/frames.h"

using namespace KRO::ULKA;
using KRO::ULKA::sim::Bytes;

namespace {

// Latitudes and longitudes are in radians, as the metre offsets divided by kEarthRadius below
// require.
constexpr double kRefLat = 0.3926990817;  // 22.5 degrees
constexpr double kRefLon = 1.9879;

// Places a waypoint by its offset in metres from the reference point. East metres are divided by
// the cosine of the reference latitude as well, because a degree of longitude shrinks away from
// the equator. The optional fields are filled whatever the modes and flags say, so a test can tell
// a field that did not travel (zero after decoding) from one that did.
WaypointV2 waypoint(double northMetres, double eastMetres, float height,
                    KROWaypointV2FlightPathMode mode = KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop,
                    KROWaypointV2HeadingMode heading = KROWaypointV2HeadingModeAuto, bool cruise = false,
                    bool max = false) {
    WaypointV2 wp{};
    wp.latitude = kRefLat + northMetres / kEarthRadius;
    wp.longitude = kRefLon + eastMetres / (kEarthRadius * std::cos(kRefLat));
    wp.relativeHeight = height;
    wp.waypointType = mode;
    wp.headingMode = heading;
    // These flags decide whether the two speeds set below are part of the record at all. Each
    // speed that travels adds two bytes.
    wp.config.useLocalCruiseVel = cruise ? 1 : 0;
    wp.config.useLocalMaxVel = max ? 1 : 0;
    wp.dampingDistance = 40;
    wp.heading = 12.5f;
    wp.turnMode = KROWaypointV2TurnModeCounterClockwise;
    wp.pointOfInterest = {1.0f, 2.0f, 3.0f};
    wp.maxFlightSpeed = 9.5f;
    wp.autoFlightSpeed = 2.3f;
    return wp;
}

// Waypoints with no optional fields, so that each record takes exactly 16 bytes and the chunk
// sizes can be worked out by hand.
std::vector<WaypointV2> plainMission(size_t n) {
    std::vector<WaypointV2> m;
    for (size_t i = 0; i < n; ++i) m.push_back(waypoint(10.0 * static_cast<double>(i), 5.0, 15.0f));
    return m;
}

// Packed members are compared through a copy: a reference to one need not be aligned.
template <typename T>
T v(T x) {
    return x;
}

// One call's output: the bytes it wrote, and whether missionEncode reported that the mission was
// finished.
struct Chunk {
    Bytes bytes;
    bool last;
};

// Drives missionEncode the way an upload does: reset the position, then call until it returns
// true. The reset matters because an earlier test may have left the position in the middle of
// another mission.
std::vector<Chunk> encodeAll(const std::vector<WaypointV2Internal> &mission) {
    std::vector<Chunk> chunks;
    missionEncodeReset();
    // The bound keeps a test from looping forever should the encoder fail to report its last
    // chunk. No mission here needs more than three.
    for (int guard = 0; guard < 100; ++guard) {
        uint8_t buf[kWaypointV2ChunkBufferSize] = {};
        uint16_t len = 0;
        bool last = missionEncode(mission, buf, len);
        chunks.push_back({Bytes(buf, buf + len), last});
        if (last) break;
    }
    return chunks;
}

// A download chunk as the aircraft sends it: result, indexes, records.
Bytes downloadChunk(uint16_t start, uint16_t end, const Bytes &records) {
    // The first four bytes are the result and stay zero for success. The start index goes in at
    // offset 4 and the end index at offset 6, both little-endian, and the records follow from
    // offset 8.
    Bytes b(8, 0);
    sim::putLe16(&b[4], start);
    sim::putLe16(&b[6], end);
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

// The parameter structs are locals that end with this call. The returned action therefore has to
// carry the values themselves, or the encoding test below could not find its 07 00.
KROWaypointV2Action takePhoto(uint32_t id) {
    KROWaypointV2SampleReachPointTriggerParam sample{7, 0};
    KROWaypointV2Trigger trigger(KROWaypointV2ActionTriggerTypeSampleReachPoint, &sample);
    KROWaypointV2CameraActuatorParam camera(KROWaypointV2ActionActuatorCameraOperationTypeTakePhoto, nullptr);
    KROWaypointV2Actuator actuator(KROWaypointV2ActionActuatorTypeCamera, 0, &camera);
    return KROWaypointV2Action(id, trigger, actuator);
}

}  // namespace

// These structures are laid over wire bytes, so a size that differs means padding has crept in and
// the fields after it are read from the wrong place.
TEST(WaypointV2Records, WireRecordsHaveTheirSizes) {
    struct Case {
        size_t size, expected;
    } cases[] = {
        {sizeof(WaypointV2), 51},         {sizeof(WayPointV2InitSettingsInternal), 41},
        {sizeof(WaypointV2Internal), 39}, {sizeof(KROWaypointV2Trigger), 9},
        {sizeof(KROGimbalRotation), 8},   {sizeof(KROWaypointV2CameraActuatorParam), 8},
        {sizeof(MissionStatePushAck), 9}, {sizeof(MissionEventPushAck), 7},
        {sizeof(FCGroundStationDataPush), 66}, {sizeof(DownloadInitSettingRawAck), 45},
    };
    for (const auto &c : cases) EXPECT_EQ(c.size, c.expected);
}

// Copies a default-constructed record as raw bytes, which checks the offsets together with the
// default values. Bytes 3 to 8 are not compared.
TEST(WaypointV2Records, InitRecordStartsWithItsVersionAndCountsTwo) {
    WayPointV2InitSettingsInternal record;
    uint8_t bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof bytes);
    EXPECT_EQ(sim::hex(Bytes(bytes, bytes + 3)), "00 65 00");
    EXPECT_EQ(bytes[9], 2);
    EXPECT_EQ(bytes[10], 0);
    for (size_t i = 11; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

// The product with 100 has to be rounded to float before it is truncated. 2.3f is slightly below
// 2.3, so in double precision it would give 229.99999 and truncate to 229, while in single
// precision it becomes 230. 2.999f gives 299.9 and still truncates to 299. Negative speeds and NaN
// become 0, and 700 m/s, which would be 70000, stops at 65535.
TEST(WaypointV2Encoding, SpeedsConvertInSinglePrecisionAndClamp) {
    struct Case {
        float speed;
        uint16_t centimetres;
    } cases[] = {
        {2.3f, 230}, {0.29f, 29}, {4.35f, 435}, {2.999f, 299}, {2.5f, 250}, {0.0f, 0},
        {-1.0f, 0},  {-0.001f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {700.0f, 65535},
        {std::numeric_limits<float>::infinity(), 65535},
    };
    for (const auto &c : cases) EXPECT_EQ(speedToCentimetres(c.speed), c.centimetres) << c.speed;
    EXPECT_FLOAT_EQ(centimetresToSpeed(250), 2.5f);
}

// A record is 16 bytes plus its optional parts: 2 for a damping distance, 5 for a custom heading
// with its turn mode, 12 for a point of interest and 2 for each speed. A coordinate turn toward a
// point of interest with both speeds is 16 + 2 + 12 + 4 = 34. The curve mode carries no damping
// distance, hence 16 + 5 = 21.
TEST(WaypointV2Encoding, WaypointRecordSizeFollowsItsSettings) {
    struct Case {
        KROWaypointV2FlightPathMode mode;
        KROWaypointV2HeadingMode heading;
        bool cruise, max;
        uint16_t size;
    } cases[] = {
        {KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop, KROWaypointV2HeadingModeAuto, false, false, 16},
        {KROWaypointV2FlightPathModeCoordinateTurn, KROWaypointV2HeadingWaypointCustom, true, true, 27},
        {KROWaypointV2FlightPathModeCoordinateTurn, KROWaypointV2HeadingTowardPointOfInterest, true, true, 34},
        {KROWaypointV2FlightPathModeGoToFirstPointAlongAStraightLine, KROWaypointV2HeadingModeAuto, false, false, 18},
        {KROWaypointV2FlightPathModeStraightOut, KROWaypointV2HeadingFixed, true, false, 20},
        {KROWaypointV2FlightPathModeGoToPointAlongACurve, KROWaypointV2HeadingWaypointCustom, false, false, 21},
    };
    for (const auto &c : cases) {
        auto internal = transformMission2MisssionInternal({waypoint(0, 0, 1, c.mode, c.heading, c.cruise, c.max)});
        ASSERT_EQ(internal.size(), 1u);
        // The computed size, the length and the distance the cursor moved must agree, since a
        // caller may rely on any of the three to find where the next record goes.
        EXPECT_EQ(waypointRecordSize(internal[0]), c.size);
        uint8_t buf[64];
        uint8_t *cursor = buf;
        uint16_t len = 0;
        waypointEncode(internal[0], len, cursor);
        EXPECT_EQ(len, c.size);
        EXPECT_EQ(cursor - buf, c.size);
    }
}

// Positions are floats in metres from the first waypoint, which is why the first record is at
// zero. In the second, 00 00 20 41 is 10.0 north, the next four bytes are 0 east, and 00 00 70 41
// is the height of 15.0. The flight path mode, 02, follows at offset 12.
TEST(WaypointV2Encoding, TenMetresNorthEncodesAsSixteenBytes) {
    auto internal = transformMission2MisssionInternal({waypoint(0, 0, 15.0f), waypoint(10.0, 0, 15.0f)});
    ASSERT_EQ(internal.size(), 2u);
    EXPECT_EQ(v(internal[0].positionX), 0.0f);
    EXPECT_EQ(v(internal[0].positionY), 0.0f);
    uint8_t buf[64];
    uint8_t *cursor = buf;
    uint16_t len = 0;
    waypointEncode(internal[1], len, cursor);
    EXPECT_EQ(sim::hex(Bytes(buf, buf + len)), "00 00 20 41 00 00 00 00 00 00 70 41 02 00 00 00");
}

// With a straight path and automatic heading nothing else is optional, so the speeds start right
// after the 16 fixed bytes. Swapping them would keep the length at 20 and pass every size check,
// hence the look at the values.
TEST(WaypointV2Encoding, CruiseSpeedTravelsBeforeMaximumSpeed) {
    auto internal = transformMission2MisssionInternal(
        {waypoint(0, 0, 1, KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop, KROWaypointV2HeadingModeAuto,
                  true, true)});
    uint8_t buf[64];
    uint8_t *cursor = buf;
    uint16_t len = 0;
    waypointEncode(internal[0], len, cursor);
    ASSERT_EQ(len, 20);
    EXPECT_EQ(sim::getLe16(buf + 16), 230);  // 2.3 m/s cruise
    EXPECT_EQ(sim::getLe16(buf + 18), 950);  // 9.5 m/s maximum
}

// Each chunk has a 4-byte header with its first and last index, the last one included. Thirteen
// records give 4 + 13 * 16 = 212 bytes, and the remaining four give 4 + 4 * 16 = 68.
TEST(WaypointV2Encoding, ThirtyWaypointsTravelAsChunksOf212And212And68) {
    auto chunks = encodeAll(transformMission2MisssionInternal(plainMission(30)));
    ASSERT_EQ(chunks.size(), 3u);
    struct Expect {
        size_t len;
        uint16_t start, end;
        bool last;
    } expect[] = {{212, 0, 12, false}, {212, 13, 25, false}, {68, 26, 29, true}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].bytes.size(), expect[i].len) << i;
        EXPECT_EQ(sim::getLe16(&chunks[i].bytes[0]), expect[i].start) << i;
        EXPECT_EQ(sim::getLe16(&chunks[i].bytes[2]), expect[i].end) << i;
        EXPECT_EQ(chunks[i].last, expect[i].last) << i;
    }
    // Finishing a mission puts the position back to the first waypoint, ready for the next upload.
    EXPECT_EQ(missionEncodeStartIndex(), 0);
}

// Because the end index is inclusive, a single waypoint has start and end both 0. The size of 20
// is what shows that a record is there.
TEST(WaypointV2Encoding, OneWaypointIsOneLastChunk) {
    auto chunks = encodeAll(transformMission2MisssionInternal(plainMission(1)));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].last);
    EXPECT_EQ(sim::hex(Bytes(chunks[0].bytes.begin(), chunks[0].bytes.begin() + 4)), "00 00 00 00");
    EXPECT_EQ(chunks[0].bytes.size(), 20u);
}

// An empty mission counts as finished at once, so a loop that runs until the last chunk ends. The
// length starts at 77 to show that the call sets it to zero and does not just leave it alone.
TEST(WaypointV2Encoding, EmptyMissionWritesNothing) {
    EXPECT_TRUE(transformMission2MisssionInternal({}).empty());
    uint8_t buf[kWaypointV2ChunkBufferSize];
    uint16_t len = 77;
    EXPECT_TRUE(missionEncode({}, buf, len));
    EXPECT_EQ(len, 0);
}

TEST(WaypointV2Encoding, PositionLeftByAnotherMissionIsNeverUsed) {
    missionEncodeReset();
    auto big = transformMission2MisssionInternal(plainMission(30));
    uint8_t buf[kWaypointV2ChunkBufferSize];
    uint16_t len = 0;
    ASSERT_FALSE(missionEncode(big, buf, len));  // abandoned after its first chunk
    // The position names the first waypoint not yet encoded: 0 to 12 went out in the first chunk.
    ASSERT_EQ(missionEncodeStartIndex(), 13);
    // Without a reset, a smaller mission would start past its end: no chunk is made from there.
    auto small = transformMission2MisssionInternal(plainMission(5));
    // Position 13 lies beyond a mission of five. The call reports the end with no bytes and
    // returns the position to 0, which is why the big mission can start afresh in the next step.
    EXPECT_TRUE(missionEncode(small, buf, len));
    EXPECT_EQ(len, 0);
    EXPECT_EQ(missionEncodeStartIndex(), 0);
    // After a reset the whole mission comes out from its first waypoint.
    ASSERT_FALSE(missionEncode(big, buf, len));
    missionEncodeReset();
    auto chunks = encodeAll(small);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(sim::getLe16(&chunks[0].bytes[0]), 0);
    EXPECT_EQ(sim::getLe16(&chunks[0].bytes[2]), 4);
}

// The cast selects a two-byte element. With no place to write it, the length must stay at 0, or it
// would count bytes that are not in the buffer.
TEST(WaypointV2Encoding, NullCursorAppendsNothing) {
    flight_test::LiveStdout out;
    uint8_t *cursor = nullptr;
    uint16_t len = 0;
    elementEncode(static_cast<uint16_t>(5), len, cursor);
    EXPECT_EQ(len, 0);
    EXPECT_NE(out.text().find("Input tempPtr pointer is NULL !!!!"), std::string::npos);
}

// Four waypoints that differ in which optional fields they carry: records of 16, 27, 32 and 18
// bytes, 97 with the header, so one chunk holds them.
TEST(WaypointV2Encoding, UploadThenDownloadGivesTheMissionBack) {
    std::vector<WaypointV2> mission = {
        waypoint(0, 0, 10),
        waypoint(120.5, -40.25, 22.5f, KROWaypointV2FlightPathModeCoordinateTurn, KROWaypointV2HeadingWaypointCustom,
                 true, true),
        waypoint(-300, 800, 50, KROWaypointV2FlightPathModeStraightOut, KROWaypointV2HeadingTowardPointOfInterest,
                 true, false),
        waypoint(5, 5, 5, KROWaypointV2FlightPathModeGoToPointAlongACurve, KROWaypointV2HeadingFixed, false, true),
    };
    mission[1].autoFlightSpeed = 2.999f;
    auto chunks = encodeAll(transformMission2MisssionInternal(mission));
    ASSERT_EQ(chunks.size(), 1u);
    const Bytes &c = chunks[0].bytes;
    // Upload and download chunks share their records but not their headers, so the 4-byte upload
    // header is dropped and the 8-byte download header put in its place.
    Bytes dl = downloadChunk(0, 3, Bytes(c.begin() + 4, c.end()));
    std::vector<WaypointV2Internal> local;
    ASSERT_TRUE(missionDecode(local, dl.data(), static_cast<uint16_t>(dl.size())));
    // The records hold only metre offsets, so the first waypoint's coordinates have to be given
    // again to get back to radians.
    auto back = transformMisssionInternal2Mission(local, v(mission[0].latitude), v(mission[0].longitude));
    ASSERT_EQ(back.size(), mission.size());
    // One metre on the ground expressed in radians, which makes the tolerance below a millimetre.
    const double metre = 1.0 / kEarthRadius;
    for (size_t i = 0; i < mission.size(); ++i) {
        EXPECT_NEAR(v(back[i].latitude), v(mission[i].latitude), 1e-3 * metre) << i;
        EXPECT_NEAR(v(back[i].longitude), v(mission[i].longitude), 1e-3 * metre) << i;
        EXPECT_EQ(v(back[i].relativeHeight), v(mission[i].relativeHeight)) << i;
        EXPECT_EQ(v(back[i].waypointType), v(mission[i].waypointType)) << i;
        EXPECT_EQ(v(back[i].headingMode), v(mission[i].headingMode)) << i;
        EXPECT_EQ(v(back[i].config.useLocalCruiseVel), v(mission[i].config.useLocalCruiseVel)) << i;
        EXPECT_EQ(v(back[i].config.useLocalMaxVel), v(mission[i].config.useLocalMaxVel)) << i;
    }
    // Optional fields come back where they travel, zero where they do not.
    EXPECT_EQ(v(back[1].dampingDistance), 40);
    EXPECT_EQ(v(back[1].heading), 12.5f);
    EXPECT_EQ(v(back[1].turnMode), KROWaypointV2TurnModeCounterClockwise);
    EXPECT_FLOAT_EQ(v(back[1].autoFlightSpeed), 2.99f);  // truncated to whole centimetres
    EXPECT_FLOAT_EQ(v(back[1].maxFlightSpeed), 9.5f);
    EXPECT_EQ(v(back[2].pointOfInterest.positionZ), 3.0f);
    EXPECT_FLOAT_EQ(v(back[2].maxFlightSpeed), 0.0f);
    EXPECT_EQ(v(back[0].dampingDistance), 0);
    EXPECT_FLOAT_EQ(v(back[3].autoFlightSpeed), 0.0f);
    EXPECT_FLOAT_EQ(v(back[3].maxFlightSpeed), 9.5f);
}

// The decoder returns true only when the bytes hold exactly the records that the indexes announce.
// Records that were complete before the problem are still handed out: with 3 bytes missing from
// 48, two are decoded and the result is false. Bytes left over, as when indexes 0 to 1 come with
// three records, also give false.
TEST(WaypointV2Encoding, DecoderNeverReadsPastItsChunk) {
    auto internal = transformMission2MisssionInternal(plainMission(3));
    auto chunks = encodeAll(internal);
    const Bytes records(chunks[0].bytes.begin() + 4, chunks[0].bytes.end());  // 3 x 16 bytes
    struct Case {
        const char *name;
        Bytes chunk;
        bool whole;
        size_t decoded;
    } cases[] = {
        {"exact", downloadChunk(0, 2, records), true, 3},
        {"indexes beyond the bytes", downloadChunk(0, 9, records), false, 3},
        {"record cut short", downloadChunk(0, 2, Bytes(records.begin(), records.end() - 3)), false, 2},
        {"trailing bytes", [&] { Bytes b = downloadChunk(0, 1, records); return b; }(), false, 2},
        {"header only", downloadChunk(4, 4, {}), false, 0},
        {"shorter than its header", Bytes{0, 0, 0, 0, 1}, false, 0},
        {"empty", Bytes{}, false, 0},
    };
    for (const auto &c : cases) {
        flight_test::LiveStdout out;
        std::vector<WaypointV2Internal> local;
        // A copy of exactly the chunk's bytes, so AddressSanitizer sees any read beyond it.
        std::vector<uint8_t> heap(c.chunk.begin(), c.chunk.end());
        EXPECT_EQ(missionDecode(local, heap.empty() ? nullptr : heap.data(), static_cast<uint16_t>(heap.size())),
                  c.whole)
            << c.name;
        EXPECT_EQ(local.size(), c.decoded) << c.name;
        // The error message has to appear exactly when the decoder returns false, so the log and
        // the result cannot disagree.
        EXPECT_EQ(out.text().find("DecompressMission error!") != std::string::npos, !c.whole) << c.name;
    }
}

// Only the low 16 bits of the id travel, so 0x10203 goes out as 03 02. Five bytes of trigger
// follow (type 05 and its parameter), then five of actuator: type, index, a two-byte operation and
// one byte for the photo.
TEST(WaypointV2Actions, TakePhotoOnSampleReachPointIsTwelveBytes) {
    uint8_t buf[kWaypointV2ChunkBufferSize];
    uint16_t len = 0;
    actionsEncodeReset();
    std::vector<KROWaypointV2Action> actions = {takePhoto(0x10203)};
    EXPECT_TRUE(ActionsEncode(actions, buf, len));
    ASSERT_EQ(len, 12);
    EXPECT_EQ(sim::hex(Bytes(buf, buf + len)), "03 02 05 07 00 00 00 01 00 01 00 03");
}

// A trigger is one type byte and then a parameter whose length depends on the type. An unknown
// type sends its type byte alone and logs a message, so the bytes after it hold no stray
// parameter.
TEST(WaypointV2Actions, TriggerParametersFollowTheirType) {
    struct Case {
        KROWaypointV2ActionTriggerType type;
        uint16_t size;
    } cases[] = {
        {KROWaypointV2ActionTriggerTypeReachPoint, 9},      {KROWaypointV2ActionTriggerTypeActionAssociated, 5},
        {KROWaypointV2ActionTriggerTypeTrajectory, 5},      {KROWaypointV2ActionTriggerTypeInterval, 6},
        {KROWaypointV2ActionTriggerTypeSampleReachPoint, 5}, {KROWaypointV2ActionTriggerTypeUnknown, 1},
    };
    // Eight bytes cover the longest parameter, that of the reach-point trigger, so no type reads
    // beyond this array.
    const uint8_t param[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto &c : cases) {
        flight_test::LiveStdout out;
        KROWaypointV2Trigger trigger(c.type, param);
        uint8_t buf[16];
        uint8_t *cursor = buf;
        uint16_t len = 0;
        triggerEncode(trigger, len, cursor);
        EXPECT_EQ(len, c.size) << int(c.type);
        if (c.size > 1) {
            EXPECT_EQ(0, std::memcmp(buf + 1, param, c.size - 1u)) << int(c.type);
        }
        if (c.type == KROWaypointV2ActionTriggerTypeUnknown) {
            EXPECT_NE(out.text().find("Invalid trigger type255"), std::string::npos);
        }
    }
}

TEST(WaypointV2Actions, ActuatorParametersFollowTheirOperation) {
    KROWaypointV2CameraFocusParam focus{{100, 200}, 2, 5};
    KROWaypointV2CameraFocalLengthParam zoom{240, 1};
    KROWaypointV2GimbalActuatorParam gimbal{KROWaypointV2ActionActuatorGimbalOperationTypeRotateGimbal, {}};
    KROWaypointV2AircraftControlParam yaw{};
    yaw.operationType = KROWaypointV2ActionActuatorAircraftControlOperationTypeRotateYaw;
    KROWaypointV2AircraftControlParam fly{};
    fly.operationType = KROWaypointV2ActionActuatorAircraftControlOperationTypeFlyingControl;
    KROWaypointV2CameraActuatorParam focusCam(KROWaypointV2ActionActuatorCameraOperationTypeFocus, &focus);
    KROWaypointV2CameraActuatorParam zoomCam(KROWaypointV2ActionActuatorCameraOperationTypeFocalLength, &zoom);
    KROWaypointV2CameraActuatorParam video(KROWaypointV2ActionActuatorCameraOperationTypeStopRecordVideo, nullptr);
    // The sums read as type and index, then the operation, then its parameters. The unknown
    // actuator stops after the first two bytes, as it has no operation to send.
    struct Case {
        KROWaypointV2Actuator actuator;
        uint16_t size;
    } cases[] = {
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeCamera, 1, &focusCam), 2 + 2 + 6},
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeCamera, 1, &zoomCam), 2 + 2 + 3},
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeCamera, 1, &video), 2 + 2 + 1},
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeGimbal, 0, &gimbal), 2 + 2 + 8},
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeAircraftControl, 0, &yaw), 2 + 2 + 5},
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeAircraftControl, 0, &fly), 2 + 2 + 1},
        {KROWaypointV2Actuator(KROWaypointV2ActionActuatorTypeUnknown, 0, nullptr), 2},
    };
    for (const auto &c : cases) {
        uint8_t buf[32];
        uint8_t *cursor = buf;
        uint16_t len = 0;
        actuatorEncode(c.actuator, len, cursor);
        EXPECT_EQ(len, c.size) << int(c.actuator.actuatorType);
    }
}

// The encoder checks the length before it adds an action, not after, so a chunk can end above the
// limit. Ten actions of 12 bytes make nine in the first call and one in the second.
TEST(WaypointV2Actions, LastActionOfAFullChunkTravelsInASecondChunk) {
    std::vector<KROWaypointV2Action> actions;
    for (uint32_t i = 0; i < 10; ++i) actions.push_back(takePhoto(i));
    actionsEncodeReset();
    uint8_t buf[kWaypointV2ChunkBufferSize];
    uint16_t len = 0;
    EXPECT_FALSE(ActionsEncode(actions, buf, len));
    EXPECT_EQ(len, 9 * 12);  // 96 bytes pass the test, the ninth action takes it to 108
    // The same buffer is written from its beginning again; only the position kept inside the
    // encoder makes this call go on with action 9.
    EXPECT_TRUE(ActionsEncode(actions, buf, len));
    EXPECT_EQ(len, 12);
    EXPECT_EQ(sim::getLe16(buf), 9);
    EXPECT_EQ(actionsEncodeStartIndex(), 0);
}
