// Records of the fixed-layout telemetry broadcast. Each is a field of the broadcast exactly as the
// aircraft sends it: packed, little-endian, bit fields from bit 0 upward. The records shared with
// the subscription topics (Quaternion, Vector3f, RelativePosition, ...) are in telemetry_types.h.
#ifndef ULKA_VEHICLE_BROADCAST_TYPES_H
#define ULKA_VEHICLE_BROADCAST_TYPES_H

#include <cstdint>

#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {
namespace Telemetry {

#pragma pack(push, 1)

// Packing matters for every record here: a member may sit at an unaligned address, so copy it out
// before passing a pointer to it.
struct TimeStamp {
    uint32_t time_ms;
    uint32_t time_ns;
};
static_assert(sizeof(TimeStamp) == 8, "TimeStamp");

// 4 + 2 + 1 bytes; without packing the compiler would pad this to 8 and shift the fields that
// follow.
struct SyncStamp {
    uint32_t time_2p5ms;
    uint16_t tag;
    uint8_t flag;
};
static_assert(sizeof(SyncStamp) == 7, "SyncStamp");

struct VelocityInfo {
    uint8_t health : 1;
    uint8_t reserve : 7;
};
static_assert(sizeof(VelocityInfo) == 1, "VelocityInfo");

// Latitude comes first here and as a double, while GPSInfo puts longitude first and uses 32-bit
// integers, so the two cannot be copied field by field in order.
struct GlobalPosition {
    float64_t latitude;
    float64_t longitude;
    float32_t altitude;
    float32_t height;
    uint8_t health;
};
static_assert(sizeof(GlobalPosition) == 25, "GlobalPosition");

struct PositionTimeStamp {
    uint32_t date;
    uint32_t time;
};
static_assert(sizeof(PositionTimeStamp) == 8, "PositionTimeStamp");

// The time, three integers and velocity take 8 + 12 + 12 = 32 bytes, so the size check also holds
// GPSDetail to 36.
struct GPSInfo {
    PositionTimeStamp time;
    int32_t longitude;
    int32_t latitude;
    int32_t HFSL;
    Vector3f velocityNED;
    GPSDetail detail;
};
static_assert(sizeof(GPSInfo) == 68, "GPSInfo");

struct PositionFrame {
    PositionTimeStamp time;
    PositionData data;
};
static_assert(sizeof(PositionFrame) == 28, "PositionFrame");

// 28 + 12 + 2 + 1 + 1 = 44 bytes. The yaw is a 16-bit integer here, not a float as in Gimbal.
struct RTK {
    PositionFrame pos;
    Vector3f velocityNED;
    int16_t yaw;
    uint8_t posHealthFlag;
    uint8_t yawHealthFlag;
};
static_assert(sizeof(RTK) == 44, "RTK");

// The limit bits start with pitch (bit 0), then roll (bit 1), although the angles above start with
// roll.
struct Gimbal {
    float32_t roll;
    float32_t pitch;
    float32_t yaw;
    uint8_t pitchLimit : 1;
    uint8_t rollLimit : 1;
    uint8_t yawLimit : 1;
    uint8_t reserved : 5;
};
static_assert(sizeof(Gimbal) == 13, "Gimbal");

struct Status {
    uint8_t flight;
    uint8_t mode;
    uint8_t gear;
    uint8_t error;
};
static_assert(sizeof(Status) == 4, "Status");

struct Compass {
    uint8_t compassStatus;
};
static_assert(sizeof(Compass) == 1, "Compass");

struct LegacyTimeStamp {
    uint32_t time;
    uint32_t nanoTime;
    uint8_t syncFlag;
};
static_assert(sizeof(LegacyTimeStamp) == 9, "LegacyTimeStamp");

// The last byte holds health in bit 0 and sensorID in bits 1 to 4: 0x07 means health 1 and
// sensorID 3.
struct LegacyVelocity {
    float32_t x;
    float32_t y;
    float32_t z;
    uint8_t health : 1;
    uint8_t sensorID : 4;
    uint8_t reserve : 3;
};
static_assert(sizeof(LegacyVelocity) == 13, "LegacyVelocity");

typedef uint8_t LegacyStatus;
typedef uint8_t LegacyBattery;  // the battery percentage

// The leading 32 bytes of GPSInfo, without its detail record.
struct LegacyGPSInfo {
    PositionTimeStamp time;
    int32_t longitude;
    int32_t latitude;
    int32_t HFSL;
    Vector3f velocityNED;
};
static_assert(sizeof(LegacyGPSInfo) == 32, "LegacyGPSInfo");

#pragma pack(pop)

// These types are defined in telemetry_types.h; a change of size there stops the build here.
static_assert(sizeof(SDKInfo) == 2 && sizeof(Battery) == 13 && sizeof(RC) == 12 && sizeof(Mag) == 6 &&
                  sizeof(RelativePosition) == 25 && sizeof(Quaternion) == 16 && sizeof(Vector3f) == 12,
              "the shared records have their broadcast field sizes");

}  // namespace Telemetry
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_BROADCAST_TYPES_H
