// The telemetry topics: their numbers, the identifiers the flight controller knows them by, and
// the process-wide table of sizes, rates and the current binding of each topic to a package.
#ifndef ULKA_VEHICLE_TELEMETRY_TOPICS_H
#define ULKA_VEHICLE_TELEMETRY_TOPICS_H

#include <cstddef>
#include <cstdint>

#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {
namespace Telemetry {

// Ties together the ways a telemetry topic is known: a small dense number, a 32-bit identifier, a
// row of sizes, rates and binding state, and a C++ value type chosen at compile time. The same
// TopicName constant indexes TopicDataBase at run time and selects the TypeMap specialisation,
// which gives the type for the bytes behind the row's latest pointer. A row mixes fixed facts
// about the topic with three fields that change as packages take topics up and let them go. Those
// three are shared by the whole process, so code that binds topics must clear them again when it
// is done.
enum TopicName {
    // Values are row indexes into TopicDataBase, so renumbering a topic without moving its row
    // would pair it with another topic's size and binding.
    TOPIC_QUATERNION = 0,
    TOPIC_ACCELERATION_GROUND = 1,
    TOPIC_ACCELERATION_BODY = 2,
    TOPIC_ACCELERATION_RAW = 3,
    TOPIC_VELOCITY = 4,
    TOPIC_ANGULAR_RATE_FUSIONED = 5,
    TOPIC_ANGULAR_RATE_RAW = 6,
    TOPIC_ALTITUDE_FUSIONED = 7,
    TOPIC_ALTITUDE_BAROMETER = 8,
    TOPIC_ALTITUDE_OF_HOMEPOINT = 9,
    TOPIC_HEIGHT_FUSION = 10,
    TOPIC_GPS_FUSED = 11,
    TOPIC_GPS_DATE = 12,
    TOPIC_GPS_TIME = 13,
    TOPIC_GPS_POSITION = 14,
    TOPIC_GPS_VELOCITY = 15,
    TOPIC_GPS_DETAILS = 16,
    TOPIC_RTK_POSITION = 17,
    TOPIC_RTK_VELOCITY = 18,
    TOPIC_RTK_YAW = 19,
    TOPIC_RTK_POSITION_INFO = 20,
    TOPIC_RTK_YAW_INFO = 21,
    TOPIC_COMPASS = 22,
    TOPIC_RC = 23,
    TOPIC_GIMBAL_ANGLES = 24,
    TOPIC_GIMBAL_STATUS = 25,
    TOPIC_STATUS_FLIGHT = 26,
    TOPIC_STATUS_DISPLAYMODE = 27,
    TOPIC_STATUS_LANDINGGEAR = 28,
    TOPIC_STATUS_MOTOR_START_ERROR = 29,
    TOPIC_BATTERY_INFO = 30,
    TOPIC_CONTROL_DEVICE = 31,
    TOPIC_HARD_SYNC = 32,
    TOPIC_GPS_SIGNAL_LEVEL = 33,
    TOPIC_GPS_CONTROL_LEVEL = 34,
    TOPIC_RC_FULL_RAW_DATA = 35,
    TOPIC_RC_WITH_FLAG_DATA = 36,
    TOPIC_ESC_DATA = 37,
    TOPIC_RTK_CONNECT_STATUS = 38,
    TOPIC_GIMBAL_CONTROL_MODE = 39,
    TOPIC_FLIGHT_ANOMALY = 40,
    TOPIC_POSITION_VO = 41,
    TOPIC_AVOID_DATA = 42,
    TOPIC_HOME_POINT_SET_STATUS = 43,
    TOPIC_HOME_POINT_INFO = 44,
    TOPIC_DUAL_GIMBAL_DATA = 45,
    TOPIC_THREE_GIMBAL_DATA = 46,
    // A count, not a topic: the numbers run from 0 to 46 without gaps, so 47 is also the table's
    // length. A topic added at 47 moves this to 48 and needs a table row, an identifier and a
    // TypeMap specialisation as well.
    TOTAL_TOPIC_NUMBER = 47,
};

// The fixed underlying type matches TopicRecord::uid and holds values such as 0xA493281F, which do
// not fit a signed 32-bit integer. The values follow no order, so going from a topic to its
// identifier or back takes the table row, not arithmetic.
enum TOPIC_UID : uint32_t {
    UID_QUATERNION = 0xA493281F,
    UID_ACCELERATION_GROUND = 0x8696C85B,
    UID_ACCELERATION_BODY = 0xBB17D5FE,
    UID_ACCELERATION_RAW = 0xC3503A6E,
    UID_VELOCITY = 0x18FB271D,
    UID_ANGULAR_RATE_FUSIONED = 0x3599C4BE,
    UID_ANGULAR_RATE_RAW = 0x700389EE,
    UID_ALTITUDE_FUSIONED = 0x11E9C81A,
    UID_ALTITUDE_BAROMETER = 0x27396A39,
    UID_ALTITUDE_OF_HOMEPOINT = 0x252C164B,
    UID_HEIGHT_FUSION = 0x87CF419D,
    UID_GPS_FUSED = 0x4B19A8C7,
    UID_GPS_DATE = 0x598F79BC,
    UID_GPS_TIME = 0xD48912C9,
    UID_GPS_POSITION = 0x0C949E94,
    UID_GPS_VELOCITY = 0x7AC7EB80,
    UID_GPS_DETAILS = 0x81FED54E,
    UID_RTK_POSITION = 0x1DF9A6B6,
    UID_RTK_VELOCITY = 0x763D13C3,
    UID_RTK_YAW = 0xF45D73FD,
    UID_RTK_POSITION_INFO = 0xDA4A57B5,
    UID_RTK_YAW_INFO = 0xCB72B9E3,
    UID_COMPASS = 0xDF3D72B7,
    UID_RC = 0x739F7FE4,
    UID_GIMBAL_ANGLES = 0x01F71678,
    UID_GIMBAL_STATUS = 0x8B6CD45C,
    UID_STATUS_FLIGHT = 0x20CFB02A,
    UID_STATUS_DISPLAYMODE = 0x1A67D6A1,
    UID_STATUS_LANDINGGEAR = 0x772D6E22,
    UID_STATUS_MOTOR_START_ERROR = 0x3A41E909,
    UID_BATTERY_INFO = 0x69779DD9,
    UID_CONTROL_DEVICE = 0x667BA86A,
    UID_HARD_SYNC = 0xECBEF06D,
    UID_GPS_SIGNAL_LEVEL = 0xA6A0395F,
    UID_GPS_CONTROL_LEVEL = 0xE30B17B0,
    UID_RC_FULL_RAW_DATA = 0x16EC4D0E,
    UID_RC_WITH_FLAG_DATA = 0xFE04CFCD,
    UID_ESC_DATA = 0xAAA0F589,
    UID_RTK_CONNECT_STATUS = 0x6F349326,
    UID_GIMBAL_CONTROL_MODE = 0x326A446D,
    UID_FLIGHT_ANOMALY = 0x0A624B4B,
    UID_POSITION_VO = 0xD3462697,
    UID_AVOID_DATA = 0xF6405DAA,
    UID_HOME_POINT_SET_STATUS = 0xB5C2211F,
    UID_HOME_POINT_INFO = 0xBFE4B520,
    // Pairs with TOPIC_DUAL_GIMBAL_DATA; this name and the next carry an extra FULL, so code that
    // builds one name from the other by prefix would not find them.
    UID_DUAL_GIMBAL_FULL_DATA = 0xCFEEA4FA,
    UID_THREE_GIMBAL_FULL_DATA = 0x19D374A0,
};

// The const members rule out assigning one row to another. Rebinding a topic therefore means
// writing freq, pkgID and latest one by one, and they have to agree with each other.
struct TopicRecord {
    const TopicName name;
    const uint32_t uid;
    // Bytes the topic takes up on arrival, and so also sizeof of its TypeMap type: 13 for
    // TOPIC_VELOCITY, which is three 4-byte floats and one byte of flags.
    const size_t size;
    const uint16_t maxFreq;
    uint16_t freq;    // rate of the carrying package, 0 while none carries the topic
    // Since 255 is the marker for no package, usable package numbers can only lie between 0 and
    // 254.
    uint8_t pkgID;    // carrying package, 255 while none
    // Borrowed from the package: it must not be followed once that buffer is gone. Nothing
    // promises alignment for the value type, so copy the bytes out instead of casting the pointer
    // to a float or double.
    uint8_t *latest;  // the topic's bytes inside the carrying package's buffer
};

// One table for the process, indexed by TopicName: only one subscription may bind topics at a time.
extern TopicRecord TopicDataBase[TOTAL_TOPIC_NUMBER];

// The value type of each topic: the aircraft's bytes unchanged, so each type has its row's size.
template <TopicName T>
struct TypeMap;

// The general template is declared without a body, so a topic that has no line here, or
// TOTAL_TOPIC_NUMBER, fails to compile instead of being read as a wrong type.
template <> struct TypeMap<TOPIC_QUATERNION> { typedef Quaternion type; };
template <> struct TypeMap<TOPIC_ACCELERATION_GROUND> { typedef Vector3f type; };
template <> struct TypeMap<TOPIC_ACCELERATION_BODY> { typedef Vector3f type; };
// The three acceleration topics share one type, so the compiler cannot tell their values apart
// once they have been read.
template <> struct TypeMap<TOPIC_ACCELERATION_RAW> { typedef Vector3f type; };
// Not a bare Vector3f: the extra byte holds the health bit, and reading only 12 bytes would lose
// it.
template <> struct TypeMap<TOPIC_VELOCITY> { typedef Velocity type; };
template <> struct TypeMap<TOPIC_ANGULAR_RATE_FUSIONED> { typedef Vector3f type; };
template <> struct TypeMap<TOPIC_ANGULAR_RATE_RAW> { typedef Vector3f type; };
template <> struct TypeMap<TOPIC_ALTITUDE_FUSIONED> { typedef float32_t type; };
template <> struct TypeMap<TOPIC_ALTITUDE_BAROMETER> { typedef float32_t type; };
template <> struct TypeMap<TOPIC_ALTITUDE_OF_HOMEPOINT> { typedef float32_t type; };
template <> struct TypeMap<TOPIC_HEIGHT_FUSION> { typedef float32_t type; };
template <> struct TypeMap<TOPIC_GPS_FUSED> { typedef GPSFused type; };
template <> struct TypeMap<TOPIC_GPS_DATE> { typedef uint32_t type; };
template <> struct TypeMap<TOPIC_GPS_TIME> { typedef uint32_t type; };
// Integer coordinates, unlike the doubles in GPSFused and PositionData, so values from these
// topics cannot be mixed without conversion.
template <> struct TypeMap<TOPIC_GPS_POSITION> { typedef Vector3i type; };
template <> struct TypeMap<TOPIC_GPS_VELOCITY> { typedef Vector3f type; };
template <> struct TypeMap<TOPIC_GPS_DETAILS> { typedef GPSDetail type; };
template <> struct TypeMap<TOPIC_RTK_POSITION> { typedef PositionData type; };
template <> struct TypeMap<TOPIC_RTK_VELOCITY> { typedef Vector3f type; };
template <> struct TypeMap<TOPIC_RTK_YAW> { typedef int16_t type; };
template <> struct TypeMap<TOPIC_RTK_POSITION_INFO> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_RTK_YAW_INFO> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_COMPASS> { typedef Mag type; };
template <> struct TypeMap<TOPIC_RC> { typedef RC type; };
template <> struct TypeMap<TOPIC_GIMBAL_ANGLES> { typedef Vector3f type; };
template <> struct TypeMap<TOPIC_GIMBAL_STATUS> { typedef GimbalStatus type; };
// Delivered as a plain byte and not as an enum, so a value that no enumerator lists is kept just
// as it arrived.
template <> struct TypeMap<TOPIC_STATUS_FLIGHT> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_STATUS_DISPLAYMODE> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_STATUS_LANDINGGEAR> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_STATUS_MOTOR_START_ERROR> { typedef uint16_t type; };
template <> struct TypeMap<TOPIC_BATTERY_INFO> { typedef Battery type; };
template <> struct TypeMap<TOPIC_CONTROL_DEVICE> { typedef SDKInfo type; };
template <> struct TypeMap<TOPIC_HARD_SYNC> { typedef HardSyncData type; };
template <> struct TypeMap<TOPIC_GPS_SIGNAL_LEVEL> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_GPS_CONTROL_LEVEL> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_RC_FULL_RAW_DATA> { typedef RCFullRawData type; };
template <> struct TypeMap<TOPIC_RC_WITH_FLAG_DATA> { typedef RCWithFlagData type; };
// At 80 bytes this is the largest value type in the map, which matters when buffers are sized for
// one topic.
template <> struct TypeMap<TOPIC_ESC_DATA> { typedef EscData type; };
template <> struct TypeMap<TOPIC_RTK_CONNECT_STATUS> { typedef RTKConnectStatus type; };
template <> struct TypeMap<TOPIC_GIMBAL_CONTROL_MODE> { typedef uint8_t type; };
template <> struct TypeMap<TOPIC_FLIGHT_ANOMALY> { typedef FlightAnomaly type; };
template <> struct TypeMap<TOPIC_POSITION_VO> { typedef LocalPositionVO type; };
template <> struct TypeMap<TOPIC_AVOID_DATA> { typedef RelativePosition type; };
template <> struct TypeMap<TOPIC_HOME_POINT_SET_STATUS> { typedef HomeLocationSetStatus type; };
template <> struct TypeMap<TOPIC_HOME_POINT_INFO> { typedef HomeLocationData type; };
template <> struct TypeMap<TOPIC_DUAL_GIMBAL_DATA> { typedef GimbalDualData type; };
// Uses the same per-gimbal record as the dual topic, with one more entry.
template <> struct TypeMap<TOPIC_THREE_GIMBAL_DATA> { typedef GimbalThreeData type; };

}  // namespace Telemetry
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_TELEMETRY_TOPICS_H
