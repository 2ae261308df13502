// Value records of the telemetry topics. Each is the aircraft's bytes as they arrive: packed,
// little-endian, in the units the aircraft sends; bit fields run from bit 0 upward.
#ifndef ULKA_VEHICLE_TELEMETRY_TYPES_H
#define ULKA_VEHICLE_TELEMETRY_TYPES_H

#include <cstdint>

namespace KRO {
namespace ULKA {

// Fixes the byte layouts of telemetry values, from small vectors shared by several topics to
// records that nest them, plus the one-byte status codes. Packing removes all padding, so received
// bytes can be copied straight into a record without decoding each field. The assertion after each
// struct stops the build when its size changes, but it does not notice two fields of equal size
// being swapped. Packed members may lie at unaligned addresses, so read them through the record or
// copy them, and do not keep plain pointers to them.
typedef float float32_t;
typedef double float64_t;

namespace VehicleStatus {

// Unscoped with a one-byte base, so its constants compare directly with a received uint8_t.
enum FlightStatus : uint8_t {
    STOPED = 0,
    ON_GROUND = 1,
    IN_AIR = 2,
};

// Values run from 0 to 42 with the reserved ones spelled out. A received byte can still be larger,
// so a switch over it needs a default branch.
enum DisplayMode : uint8_t {
    MODE_MANUAL_CTRL = 0,
    MODE_ATTITUDE = 1,
    MODE_RESERVED_2 = 2,
    MODE_RESERVED_3 = 3,
    MODE_RESERVED_4 = 4,
    MODE_RESERVED_5 = 5,
    MODE_P_GPS = 6,
    MODE_RESERVED_7 = 7,
    MODE_RESERVED_8 = 8,
    MODE_HOTPOINT_MODE = 9,
    MODE_ASSISTED_TAKEOFF = 10,
    MODE_AUTO_TAKEOFF = 11,
    MODE_AUTO_LANDING = 12,
    MODE_RESERVED_13 = 13,
    MODE_RESERVED_14 = 14,
    MODE_NAVI_GO_HOME = 15,
    MODE_RESERVED_16 = 16,
    MODE_NAVI_SDK_CTRL = 17,
    MODE_RESERVED_18 = 18,
    MODE_RESERVED_19 = 19,
    MODE_RESERVED_20 = 20,
    MODE_RESERVED_21 = 21,
    MODE_RESERVED_22 = 22,
    MODE_RESERVED_23 = 23,
    MODE_RESERVED_24 = 24,
    MODE_RESERVED_25 = 25,
    MODE_RESERVED_26 = 26,
    MODE_RESERVED_27 = 27,
    MODE_RESERVED_28 = 28,
    MODE_RESERVED_29 = 29,
    MODE_RESERVED_30 = 30,
    MODE_RESERVED_31 = 31,
    MODE_RESERVED_32 = 32,
    // Lies far from MODE_AUTO_LANDING (12), so a test for one landing value does not cover the
    // other.
    MODE_FORCE_AUTO_LANDING = 33,
    MODE_RESERVED_34 = 34,
    MODE_RESERVED_35 = 35,
    MODE_RESERVED_36 = 36,
    MODE_RESERVED_37 = 37,
    MODE_RESERVED_38 = 38,
    MODE_RESERVED_39 = 39,
    MODE_SEARCH_MODE = 40,
    MODE_ENGINE_START = 41,
    MODE_RESERVED_42 = 42,
};

}  // namespace VehicleStatus

namespace Telemetry {

#pragma pack(push, 1)

// Also embedded in HardSyncData, so a change here shifts the fields that follow it there.
struct Quaternion {
    float32_t q0;
    float32_t q1;
    float32_t q2;
    float32_t q3;
};
static_assert(sizeof(Quaternion) == 16, "Quaternion");

// Serves topics with different meanings; the units and the frame come from the topic, not from
// this type.
struct Vector3f {
    float32_t x;
    float32_t y;
    float32_t z;
};
static_assert(sizeof(Vector3f) == 12, "Vector3f");

struct Vector3i {
    int32_t x;
    int32_t y;
    int32_t z;
};
static_assert(sizeof(Vector3i) == 12, "Vector3i");

// 12 bytes of vector plus one byte of bits make 13; without packing the compiler would pad this to
// 16. Health is bit 0 of the last byte.
struct Velocity {
    Vector3f data;
    uint8_t health : 1;
    uint8_t reserve : 7;
};
static_assert(sizeof(Velocity) == 13, "Velocity");

// 8 + 8 + 4 + 2 = 22 bytes. Longitude comes first, the reverse of HomeLocationData, so copy
// between the two field by field.
struct GPSFused {
    float64_t longitude;  // radians
    float64_t latitude;   // radians
    float32_t altitude;
    uint16_t visibleSatelliteNumber;
};
static_assert(sizeof(GPSFused) == 22, "GPSFused");

struct GPSDetail {
    float32_t hdop;
    float32_t pdop;
    // This field and gnssStatus arrive as floats; reading them as integers would give the bit
    // pattern, not the value.
    float32_t fix;
    float32_t gnssStatus;
    float32_t hacc;
    float32_t sacc;
    uint32_t usedGPS;
    uint32_t usedGLN;
    uint16_t NSV;
    uint16_t GPScounter;
};
static_assert(sizeof(GPSDetail) == 36, "GPSDetail");

struct PositionData {
    float64_t longitude;
    float64_t latitude;
    float32_t HFSL;
};
static_assert(sizeof(PositionData) == 20, "PositionData");

struct Mag {
    int16_t x;
    int16_t y;
    int16_t z;
};
static_assert(sizeof(Mag) == 6, "Mag");

// Roll comes before pitch here, while RCWithFlagData starts with pitch and uses floats, so the two
// cannot be copied onto each other.
struct RC {
    int16_t roll;
    int16_t pitch;
    int16_t yaw;
    int16_t throttle;
    int16_t mode;
    int16_t gear;
};
static_assert(sizeof(RC) == 12, "RC");

// Eight flags fill the low byte. A word of 0x00000006 has bits 1 and 2 set, which means isBusy and
// pitchLimited.
struct GimbalStatus {
    uint32_t mountStatus : 1;
    uint32_t isBusy : 1;
    uint32_t pitchLimited : 1;
    uint32_t rollLimited : 1;
    uint32_t yawLimited : 1;
    uint32_t calibrating : 1;
    uint32_t prevCalibrationResult : 1;
    uint32_t installedDirection : 1;
    uint32_t reserved : 24;
};
static_assert(sizeof(GimbalStatus) == 4, "GimbalStatus");

struct Battery {
    uint32_t capacity;
    int32_t voltage;
    // Signed, so negative readings are possible and must not be stored in an unsigned variable.
    int32_t current;
    uint8_t percentage;
};
static_assert(sizeof(Battery) == 13, "Battery");

// In the second byte, bits 0 to 2 are deviceStatus, bit 3 flightStatus and bit 4 vrcStatus: 0x0A
// gives deviceStatus 2 and flightStatus 1.
struct SDKInfo {
    uint8_t controlMode;
    uint8_t deviceStatus : 3;
    uint8_t flightStatus : 1;
    uint8_t vrcStatus : 1;
    uint8_t reserved : 3;
};
static_assert(sizeof(SDKInfo) == 2, "SDKInfo");

// A full time in nanoseconds is time2p5ms * 2,500,000 + time1ns. Compute it in 64 bits: the
// product overflows 32 bits from tick 1718 on, little more than four seconds.
struct SyncTimestamp {
    uint32_t time2p5ms;       // 2.5 ms ticks since the last reset
    uint32_t time1ns;         // nanoseconds within the tick
    uint32_t resetTime2p5ms;  // tick of the last reset
    uint16_t index;
    uint8_t flag;
};
static_assert(sizeof(SyncTimestamp) == 15, "SyncTimestamp");

// 15 + 16 + 12 + 12 = 55 bytes. The odd size of the timestamp puts every float after it at an
// unaligned offset.
struct HardSyncData {
    SyncTimestamp ts;
    Quaternion q;
    Vector3f a;
    Vector3f w;
};
static_assert(sizeof(HardSyncData) == 55, "HardSyncData");

struct RCFullRawData {
    uint8_t raw[44];
};
static_assert(sizeof(RCFullRawData) == 44, "RCFullRawData");

struct RCWithFlagData {
    float32_t pitch;
    float32_t roll;
    float32_t yaw;
    float32_t throttle;
    uint8_t logicConnected : 1;
    uint8_t skyConnected : 1;
    uint8_t groundConnected : 1;
    uint8_t appConnected : 1;
    uint8_t reserved : 4;
};
static_assert(sizeof(RCWithFlagData) == 17, "RCWithFlagData");

// The flags share one 16-bit word after four 2-byte values: 0x0011 means stall (bit 0) and
// temperatureHigh (bit 4).
struct ESCStatusIndividual {
    int16_t current;
    int16_t speed;
    uint16_t voltage;
    int16_t temperature;
    uint16_t stall : 1;
    uint16_t empty : 1;
    uint16_t unbalanced : 1;
    uint16_t escDisconnected : 1;
    uint16_t temperatureHigh : 1;
    uint16_t reserved : 11;
};
static_assert(sizeof(ESCStatusIndividual) == 10, "ESCStatusIndividual");

// Fixed at eight records, record i starting at byte 10 * i. There is no count of the motors
// actually fitted.
struct EscData {
    ESCStatusIndividual esc[8];
};
static_assert(sizeof(EscData) == 80, "EscData");

// Test the bit and not the whole word, since the reserved bits need not be zero.
struct RTKConnectStatus {
    uint16_t rtkConnected : 1;
    uint16_t reserve : 15;
};
static_assert(sizeof(RTKConnectStatus) == 2, "RTKConnectStatus");

// Several flags can be set at once, so test each one: 0x00000820 is aircraftIsFalling (bit 5)
// together with atLeastOneEscDisconnected (bit 11).
struct FlightAnomaly {
    uint32_t impactInAir : 1;
    uint32_t randomFly : 1;
    uint32_t heightCtrlFail : 1;
    uint32_t rollPitchCtrlFail : 1;
    uint32_t yawCtrlFail : 1;
    uint32_t aircraftIsFalling : 1;
    uint32_t strongWindLevel1 : 1;
    uint32_t strongWindLevel2 : 1;
    uint32_t compassInstallationError : 1;
    uint32_t imuInstallationError : 1;
    uint32_t escTemperatureHigh : 1;
    uint32_t atLeastOneEscDisconnected : 1;
    uint32_t gpsYawError : 1;
    uint32_t reserved : 19;
};
static_assert(sizeof(FlightAnomaly) == 4, "FlightAnomaly");

// Each axis has its own health bit, so 0x03 in the last byte marks x and y but not z.
struct LocalPositionVO {
    float32_t x;
    float32_t y;
    float32_t z;
    uint8_t xHealth : 1;
    uint8_t yHealth : 1;
    uint8_t zHealth : 1;
    uint8_t reserved : 5;
};
static_assert(sizeof(LocalPositionVO) == 13, "LocalPositionVO");

// Distances to obstacles; a health bit says whether its distance can be trusted.
struct RelativePosition {
    float32_t down;
    float32_t front;
    float32_t right;
    float32_t back;
    float32_t left;
    float32_t up;
    // Bits follow the order of the distances above, so 0x21 sets downHealth and upHealth only.
    uint8_t downHealth : 1;
    uint8_t frontHealth : 1;
    uint8_t rightHealth : 1;
    uint8_t backHealth : 1;
    uint8_t leftHealth : 1;
    uint8_t upHealth : 1;
    uint8_t reserved : 2;
};
static_assert(sizeof(RelativePosition) == 25, "RelativePosition");

struct HomeLocationSetStatus {
    uint8_t status;
};
static_assert(sizeof(HomeLocationSetStatus) == 1, "HomeLocationSetStatus");

// Latitude first, unlike GPSFused and PositionData.
struct HomeLocationData {
    float64_t latitude;
    float64_t longitude;
};
static_assert(sizeof(HomeLocationData) == 16, "HomeLocationData");

struct GimbalSingleData {
    float32_t pitch;
    float32_t roll;
    float32_t yaw;
    uint32_t status;
    uint8_t mode;
};
static_assert(sizeof(GimbalSingleData) == 17, "GimbalSingleData");

// Record i belongs to payload position i.
struct GimbalDualData {
    GimbalSingleData gbData[2];
};
static_assert(sizeof(GimbalDualData) == 34, "GimbalDualData");

// Entries start at bytes 0, 17 and 34, so the first two lie where GimbalDualData has them.
struct GimbalThreeData {
    GimbalSingleData gbData[3];
};
static_assert(sizeof(GimbalThreeData) == 51, "GimbalThreeData");

#pragma pack(pop)

}  // namespace Telemetry
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_TELEMETRY_TYPES_H
