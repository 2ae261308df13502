// Generated: the topic table. A value type that disagrees with its row's size stops the build.
#include "vehicle/telemetry_topics.h"

namespace KRO {
namespace ULKA {
namespace Telemetry {

// The table's size column is itself a sizeof, so a changed value type would silently change its
// row too. These literals hold the expected size separately: a fifth 4-byte field in this type
// would make 20 instead of 16 and fail here. Only the total is compared, so two fields of equal
// width that trade places still pass.
static_assert(sizeof(TypeMap<TOPIC_QUATERNION>::type) == 16, "TOPIC_QUATERNION value size");
// The three acceleration topics have the same size, so these checks cannot notice TypeMap giving
// one of them another's type.
static_assert(sizeof(TypeMap<TOPIC_ACCELERATION_GROUND>::type) == 12, "TOPIC_ACCELERATION_GROUND value size");
static_assert(sizeof(TypeMap<TOPIC_ACCELERATION_BODY>::type) == 12, "TOPIC_ACCELERATION_BODY value size");
static_assert(sizeof(TypeMap<TOPIC_ACCELERATION_RAW>::type) == 12, "TOPIC_ACCELERATION_RAW value size");
// A type's size is a multiple of its alignment, so an odd 13 needs alignment 1. If a member kept
// 4-byte alignment, 13 bytes of fields would be padded to 16 and the build would stop.
static_assert(sizeof(TypeMap<TOPIC_VELOCITY>::type) == 13, "TOPIC_VELOCITY value size");
static_assert(sizeof(TypeMap<TOPIC_ANGULAR_RATE_FUSIONED>::type) == 12, "TOPIC_ANGULAR_RATE_FUSIONED value size");
static_assert(sizeof(TypeMap<TOPIC_ANGULAR_RATE_RAW>::type) == 12, "TOPIC_ANGULAR_RATE_RAW value size");
// A 4-byte integer would pass here as well as a float, so a change of number format in the
// altitude and height types goes unnoticed by these checks.
static_assert(sizeof(TypeMap<TOPIC_ALTITUDE_FUSIONED>::type) == 4, "TOPIC_ALTITUDE_FUSIONED value size");
static_assert(sizeof(TypeMap<TOPIC_ALTITUDE_BAROMETER>::type) == 4, "TOPIC_ALTITUDE_BAROMETER value size");
static_assert(sizeof(TypeMap<TOPIC_ALTITUDE_OF_HOMEPOINT>::type) == 4, "TOPIC_ALTITUDE_OF_HOMEPOINT value size");
static_assert(sizeof(TypeMap<TOPIC_HEIGHT_FUSION>::type) == 4, "TOPIC_HEIGHT_FUSION value size");
// 22 divides by 2 but not by 4, so the alignment can be 2 at most. With 4-byte alignment the same
// fields would round up to 24.
static_assert(sizeof(TypeMap<TOPIC_GPS_FUSED>::type) == 22, "TOPIC_GPS_FUSED value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_DATE>::type) == 4, "TOPIC_GPS_DATE value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_TIME>::type) == 4, "TOPIC_GPS_TIME value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_POSITION>::type) == 12, "TOPIC_GPS_POSITION value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_VELOCITY>::type) == 12, "TOPIC_GPS_VELOCITY value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_DETAILS>::type) == 36, "TOPIC_GPS_DETAILS value size");
// 20 is not a multiple of 8, so a member that keeps 8-byte alignment would push the size to 24 and
// fail.
static_assert(sizeof(TypeMap<TOPIC_RTK_POSITION>::type) == 20, "TOPIC_RTK_POSITION value size");
static_assert(sizeof(TypeMap<TOPIC_RTK_VELOCITY>::type) == 12, "TOPIC_RTK_VELOCITY value size");
// Signed and unsigned 16-bit types both measure 2, so the sign of the value is not covered by this
// check.
static_assert(sizeof(TypeMap<TOPIC_RTK_YAW>::type) == 2, "TOPIC_RTK_YAW value size");
static_assert(sizeof(TypeMap<TOPIC_RTK_POSITION_INFO>::type) == 1, "TOPIC_RTK_POSITION_INFO value size");
static_assert(sizeof(TypeMap<TOPIC_RTK_YAW_INFO>::type) == 1, "TOPIC_RTK_YAW_INFO value size");
// Alignment can be 2 at most here too: a 4-byte aligned type would measure 8, not 6.
static_assert(sizeof(TypeMap<TOPIC_COMPASS>::type) == 6, "TOPIC_COMPASS value size");
static_assert(sizeof(TypeMap<TOPIC_RC>::type) == 12, "TOPIC_RC value size");
static_assert(sizeof(TypeMap<TOPIC_GIMBAL_ANGLES>::type) == 12, "TOPIC_GIMBAL_ANGLES value size");
static_assert(sizeof(TypeMap<TOPIC_GIMBAL_STATUS>::type) == 4, "TOPIC_GIMBAL_STATUS value size");
// The value has to stay one byte wide. An enum whose underlying type is a 4-byte int would measure
// 4 and fail, so an enum used here needs a one-byte underlying type.
static_assert(sizeof(TypeMap<TOPIC_STATUS_FLIGHT>::type) == 1, "TOPIC_STATUS_FLIGHT value size");
static_assert(sizeof(TypeMap<TOPIC_STATUS_DISPLAYMODE>::type) == 1, "TOPIC_STATUS_DISPLAYMODE value size");
static_assert(sizeof(TypeMap<TOPIC_STATUS_LANDINGGEAR>::type) == 1, "TOPIC_STATUS_LANDINGGEAR value size");
// Twice the width of the three status topics before it; narrowing it to one byte to match them
// stops the build.
static_assert(sizeof(TypeMap<TOPIC_STATUS_MOTOR_START_ERROR>::type) == 2, "TOPIC_STATUS_MOTOR_START_ERROR value size");
static_assert(sizeof(TypeMap<TOPIC_BATTERY_INFO>::type) == 13, "TOPIC_BATTERY_INFO value size");
static_assert(sizeof(TypeMap<TOPIC_CONTROL_DEVICE>::type) == 2, "TOPIC_CONTROL_DEVICE value size");
// One byte of padding is enough to trip this check: with 2-, 4- or 8-byte alignment, 55 rounds up
// to 56.
static_assert(sizeof(TypeMap<TOPIC_HARD_SYNC>::type) == 55, "TOPIC_HARD_SYNC value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_SIGNAL_LEVEL>::type) == 1, "TOPIC_GPS_SIGNAL_LEVEL value size");
static_assert(sizeof(TypeMap<TOPIC_GPS_CONTROL_LEVEL>::type) == 1, "TOPIC_GPS_CONTROL_LEVEL value size");
// The RC topics measure 12, 44 and 17 bytes, so unlike the acceleration topics, a mix-up of their
// types in TypeMap is caught.
static_assert(sizeof(TypeMap<TOPIC_RC_FULL_RAW_DATA>::type) == 44, "TOPIC_RC_FULL_RAW_DATA value size");
static_assert(sizeof(TypeMap<TOPIC_RC_WITH_FLAG_DATA>::type) == 17, "TOPIC_RC_WITH_FLAG_DATA value size");
// The largest value in the table. A buffer meant to hold any one topic's value needs at least
// these 80 bytes.
static_assert(sizeof(TypeMap<TOPIC_ESC_DATA>::type) == 80, "TOPIC_ESC_DATA value size");
static_assert(sizeof(TypeMap<TOPIC_RTK_CONNECT_STATUS>::type) == 2, "TOPIC_RTK_CONNECT_STATUS value size");
static_assert(sizeof(TypeMap<TOPIC_GIMBAL_CONTROL_MODE>::type) == 1, "TOPIC_GIMBAL_CONTROL_MODE value size");
static_assert(sizeof(TypeMap<TOPIC_FLIGHT_ANOMALY>::type) == 4, "TOPIC_FLIGHT_ANOMALY value size");
static_assert(sizeof(TypeMap<TOPIC_POSITION_VO>::type) == 13, "TOPIC_POSITION_VO value size");
// Another odd size that needs alignment 1; padded to a 4-byte boundary it would be 28.
static_assert(sizeof(TypeMap<TOPIC_AVOID_DATA>::type) == 25, "TOPIC_AVOID_DATA value size");
static_assert(sizeof(TypeMap<TOPIC_HOME_POINT_SET_STATUS>::type) == 1, "TOPIC_HOME_POINT_SET_STATUS value size");
static_assert(sizeof(TypeMap<TOPIC_HOME_POINT_INFO>::type) == 16, "TOPIC_HOME_POINT_INFO value size");
// With 4-byte alignment this type and the next would grow from 34 to 36 and from 51 to 52, so both
// depend on their layout staying unpadded.
static_assert(sizeof(TypeMap<TOPIC_DUAL_GIMBAL_DATA>::type) == 34, "TOPIC_DUAL_GIMBAL_DATA value size");
static_assert(sizeof(TypeMap<TOPIC_THREE_GIMBAL_DATA>::type) == 51, "TOPIC_THREE_GIMBAL_DATA value size");

// Rows are placed by their order in this list, not by the TOPIC name they carry, so code that
// indexes the array by topic relies on the order matching the topic values. More rows than
// TOTAL_TOPIC_NUMBER do not compile, but fewer compile and leave zeroed rows at the end, so a new
// topic needs its count, type, size check and row changed together. The last three fields start as
// 0, 255 and nullptr in every row, and the array is not const, so rows can be written at run time.
// The two multi-gimbal rows pair with UID names that add FULL.
TopicRecord TopicDataBase[TOTAL_TOPIC_NUMBER] = {
    {TOPIC_QUATERNION, UID_QUATERNION, sizeof(TypeMap<TOPIC_QUATERNION>::type), 200, 0, 255, nullptr},
    {TOPIC_ACCELERATION_GROUND, UID_ACCELERATION_GROUND, sizeof(TypeMap<TOPIC_ACCELERATION_GROUND>::type), 200, 0, 255, nullptr},
    {TOPIC_ACCELERATION_BODY, UID_ACCELERATION_BODY, sizeof(TypeMap<TOPIC_ACCELERATION_BODY>::type), 200, 0, 255, nullptr},
    {TOPIC_ACCELERATION_RAW, UID_ACCELERATION_RAW, sizeof(TypeMap<TOPIC_ACCELERATION_RAW>::type), 400, 0, 255, nullptr},
    {TOPIC_VELOCITY, UID_VELOCITY, sizeof(TypeMap<TOPIC_VELOCITY>::type), 200, 0, 255, nullptr},
    {TOPIC_ANGULAR_RATE_FUSIONED, UID_ANGULAR_RATE_FUSIONED, sizeof(TypeMap<TOPIC_ANGULAR_RATE_FUSIONED>::type), 200, 0, 255, nullptr},
    {TOPIC_ANGULAR_RATE_RAW, UID_ANGULAR_RATE_RAW, sizeof(TypeMap<TOPIC_ANGULAR_RATE_RAW>::type), 400, 0, 255, nullptr},
    {TOPIC_ALTITUDE_FUSIONED, UID_ALTITUDE_FUSIONED, sizeof(TypeMap<TOPIC_ALTITUDE_FUSIONED>::type), 200, 0, 255, nullptr},
    {TOPIC_ALTITUDE_BAROMETER, UID_ALTITUDE_BAROMETER, sizeof(TypeMap<TOPIC_ALTITUDE_BAROMETER>::type), 200, 0, 255, nullptr},
    {TOPIC_ALTITUDE_OF_HOMEPOINT, UID_ALTITUDE_OF_HOMEPOINT, sizeof(TypeMap<TOPIC_ALTITUDE_OF_HOMEPOINT>::type), 1, 0, 255, nullptr},
    {TOPIC_HEIGHT_FUSION, UID_HEIGHT_FUSION, sizeof(TypeMap<TOPIC_HEIGHT_FUSION>::type), 100, 0, 255, nullptr},
    {TOPIC_GPS_FUSED, UID_GPS_FUSED, sizeof(TypeMap<TOPIC_GPS_FUSED>::type), 50, 0, 255, nullptr},
    {TOPIC_GPS_DATE, UID_GPS_DATE, sizeof(TypeMap<TOPIC_GPS_DATE>::type), 5, 0, 255, nullptr},
    {TOPIC_GPS_TIME, UID_GPS_TIME, sizeof(TypeMap<TOPIC_GPS_TIME>::type), 5, 0, 255, nullptr},
    {TOPIC_GPS_POSITION, UID_GPS_POSITION, sizeof(TypeMap<TOPIC_GPS_POSITION>::type), 5, 0, 255, nullptr},
    {TOPIC_GPS_VELOCITY, UID_GPS_VELOCITY, sizeof(TypeMap<TOPIC_GPS_VELOCITY>::type), 5, 0, 255, nullptr},
    {TOPIC_GPS_DETAILS, UID_GPS_DETAILS, sizeof(TypeMap<TOPIC_GPS_DETAILS>::type), 5, 0, 255, nullptr},
    {TOPIC_RTK_POSITION, UID_RTK_POSITION, sizeof(TypeMap<TOPIC_RTK_POSITION>::type), 5, 0, 255, nullptr},
    {TOPIC_RTK_VELOCITY, UID_RTK_VELOCITY, sizeof(TypeMap<TOPIC_RTK_VELOCITY>::type), 5, 0, 255, nullptr},
    {TOPIC_RTK_YAW, UID_RTK_YAW, sizeof(TypeMap<TOPIC_RTK_YAW>::type), 5, 0, 255, nullptr},
    {TOPIC_RTK_POSITION_INFO, UID_RTK_POSITION_INFO, sizeof(TypeMap<TOPIC_RTK_POSITION_INFO>::type), 5, 0, 255, nullptr},
    {TOPIC_RTK_YAW_INFO, UID_RTK_YAW_INFO, sizeof(TypeMap<TOPIC_RTK_YAW_INFO>::type), 5, 0, 255, nullptr},
    {TOPIC_COMPASS, UID_COMPASS, sizeof(TypeMap<TOPIC_COMPASS>::type), 100, 0, 255, nullptr},
    {TOPIC_RC, UID_RC, sizeof(TypeMap<TOPIC_RC>::type), 50, 0, 255, nullptr},
    {TOPIC_GIMBAL_ANGLES, UID_GIMBAL_ANGLES, sizeof(TypeMap<TOPIC_GIMBAL_ANGLES>::type), 50, 0, 255, nullptr},
    {TOPIC_GIMBAL_STATUS, UID_GIMBAL_STATUS, sizeof(TypeMap<TOPIC_GIMBAL_STATUS>::type), 50, 0, 255, nullptr},
    {TOPIC_STATUS_FLIGHT, UID_STATUS_FLIGHT, sizeof(TypeMap<TOPIC_STATUS_FLIGHT>::type), 50, 0, 255, nullptr},
    {TOPIC_STATUS_DISPLAYMODE, UID_STATUS_DISPLAYMODE, sizeof(TypeMap<TOPIC_STATUS_DISPLAYMODE>::type), 50, 0, 255, nullptr},
    {TOPIC_STATUS_LANDINGGEAR, UID_STATUS_LANDINGGEAR, sizeof(TypeMap<TOPIC_STATUS_LANDINGGEAR>::type), 50, 0, 255, nullptr},
    {TOPIC_STATUS_MOTOR_START_ERROR, UID_STATUS_MOTOR_START_ERROR, sizeof(TypeMap<TOPIC_STATUS_MOTOR_START_ERROR>::type), 50, 0, 255, nullptr},
    {TOPIC_BATTERY_INFO, UID_BATTERY_INFO, sizeof(TypeMap<TOPIC_BATTERY_INFO>::type), 50, 0, 255, nullptr},
    {TOPIC_CONTROL_DEVICE, UID_CONTROL_DEVICE, sizeof(TypeMap<TOPIC_CONTROL_DEVICE>::type), 50, 0, 255, nullptr},
    {TOPIC_HARD_SYNC, UID_HARD_SYNC, sizeof(TypeMap<TOPIC_HARD_SYNC>::type), 400, 0, 255, nullptr},
    {TOPIC_GPS_SIGNAL_LEVEL, UID_GPS_SIGNAL_LEVEL, sizeof(TypeMap<TOPIC_GPS_SIGNAL_LEVEL>::type), 50, 0, 255, nullptr},
    {TOPIC_GPS_CONTROL_LEVEL, UID_GPS_CONTROL_LEVEL, sizeof(TypeMap<TOPIC_GPS_CONTROL_LEVEL>::type), 50, 0, 255, nullptr},
    {TOPIC_RC_FULL_RAW_DATA, UID_RC_FULL_RAW_DATA, sizeof(TypeMap<TOPIC_RC_FULL_RAW_DATA>::type), 50, 0, 255, nullptr},
    {TOPIC_RC_WITH_FLAG_DATA, UID_RC_WITH_FLAG_DATA, sizeof(TypeMap<TOPIC_RC_WITH_FLAG_DATA>::type), 50, 0, 255, nullptr},
    {TOPIC_ESC_DATA, UID_ESC_DATA, sizeof(TypeMap<TOPIC_ESC_DATA>::type), 50, 0, 255, nullptr},
    {TOPIC_RTK_CONNECT_STATUS, UID_RTK_CONNECT_STATUS, sizeof(TypeMap<TOPIC_RTK_CONNECT_STATUS>::type), 50, 0, 255, nullptr},
    {TOPIC_GIMBAL_CONTROL_MODE, UID_GIMBAL_CONTROL_MODE, sizeof(TypeMap<TOPIC_GIMBAL_CONTROL_MODE>::type), 50, 0, 255, nullptr},
    {TOPIC_FLIGHT_ANOMALY, UID_FLIGHT_ANOMALY, sizeof(TypeMap<TOPIC_FLIGHT_ANOMALY>::type), 50, 0, 255, nullptr},
    {TOPIC_POSITION_VO, UID_POSITION_VO, sizeof(TypeMap<TOPIC_POSITION_VO>::type), 200, 0, 255, nullptr},
    {TOPIC_AVOID_DATA, UID_AVOID_DATA, sizeof(TypeMap<TOPIC_AVOID_DATA>::type), 100, 0, 255, nullptr},
    {TOPIC_HOME_POINT_SET_STATUS, UID_HOME_POINT_SET_STATUS, sizeof(TypeMap<TOPIC_HOME_POINT_SET_STATUS>::type), 50, 0, 255, nullptr},
    {TOPIC_HOME_POINT_INFO, UID_HOME_POINT_INFO, sizeof(TypeMap<TOPIC_HOME_POINT_INFO>::type), 50, 0, 255, nullptr},
    {TOPIC_DUAL_GIMBAL_DATA, UID_DUAL_GIMBAL_FULL_DATA, sizeof(TypeMap<TOPIC_DUAL_GIMBAL_DATA>::type), 50, 0, 255, nullptr},
    {TOPIC_THREE_GIMBAL_DATA, UID_THREE_GIMBAL_FULL_DATA, sizeof(TypeMap<TOPIC_THREE_GIMBAL_DATA>::type), 50, 0, 255, nullptr},
};

}  // namespace Telemetry
}  // namespace ULKA
}  // namespace KRO
