// The shutter-speed members and the camera's 3-byte record of each; the table is generated
// from the member names (1_t: reciprocal, DOT: decimal part).
#include <cstddef>
#include <iterator>

#include "payload/camera_module.h"

namespace KRO {
namespace ULKA {

namespace {

// Ties one enum member to the three numbers of its record. Both conversions scan these rows and
// stop at the first match, so a member and a number triple may each occur once. The reciprocal
// flag alone separates some rows: 1/2.5 s is {1, 2, 5} and 2.5 s is {0, 2, 5}.
struct ShutterRow {
    CameraModule::ShutterSpeed member;
    int reciprocal;
    int integerPart;
    // The digits after the point as they are written, with no fixed scale: 5 in 12.5, 25 in 6.25,
    // 67 in 1.67. A lookup with 50 for the half in 12.5 finds nothing.
    int decimalPart;
};

// Runs from the shortest to the longest exposure, but the lookups do not depend on that order. The
// largest values, 8000 and 67, fit the 15 bits and the byte they are packed into, so no row loses
// digits.
constexpr ShutterRow kShutterRows[] = {
    {CameraModule::SHUTTER_SPEED_1_8000, 1, 8000, 0},
    {CameraModule::SHUTTER_SPEED_1_6400, 1, 6400, 0},
    {CameraModule::SHUTTER_SPEED_1_6000, 1, 6000, 0},
    {CameraModule::SHUTTER_SPEED_1_5000, 1, 5000, 0},
    {CameraModule::SHUTTER_SPEED_1_4000, 1, 4000, 0},
    {CameraModule::SHUTTER_SPEED_1_3200, 1, 3200, 0},
    {CameraModule::SHUTTER_SPEED_1_3000, 1, 3000, 0},
    {CameraModule::SHUTTER_SPEED_1_2500, 1, 2500, 0},
    {CameraModule::SHUTTER_SPEED_1_2000, 1, 2000, 0},
    {CameraModule::SHUTTER_SPEED_1_1600, 1, 1600, 0},
    {CameraModule::SHUTTER_SPEED_1_1500, 1, 1500, 0},
    {CameraModule::SHUTTER_SPEED_1_1250, 1, 1250, 0},
    {CameraModule::SHUTTER_SPEED_1_1000, 1, 1000, 0},
    {CameraModule::SHUTTER_SPEED_1_800, 1, 800, 0},
    {CameraModule::SHUTTER_SPEED_1_725, 1, 725, 0},
    {CameraModule::SHUTTER_SPEED_1_640, 1, 640, 0},
    {CameraModule::SHUTTER_SPEED_1_500, 1, 500, 0},
    {CameraModule::SHUTTER_SPEED_1_400, 1, 400, 0},
    {CameraModule::SHUTTER_SPEED_1_350, 1, 350, 0},
    {CameraModule::SHUTTER_SPEED_1_320, 1, 320, 0},
    {CameraModule::SHUTTER_SPEED_1_250, 1, 250, 0},
    {CameraModule::SHUTTER_SPEED_1_240, 1, 240, 0},
    {CameraModule::SHUTTER_SPEED_1_200, 1, 200, 0},
    {CameraModule::SHUTTER_SPEED_1_180, 1, 180, 0},
    {CameraModule::SHUTTER_SPEED_1_160, 1, 160, 0},
    {CameraModule::SHUTTER_SPEED_1_125, 1, 125, 0},
    {CameraModule::SHUTTER_SPEED_1_120, 1, 120, 0},
    {CameraModule::SHUTTER_SPEED_1_100, 1, 100, 0},
    {CameraModule::SHUTTER_SPEED_1_90, 1, 90, 0},
    {CameraModule::SHUTTER_SPEED_1_80, 1, 80, 0},
    {CameraModule::SHUTTER_SPEED_1_60, 1, 60, 0},
    {CameraModule::SHUTTER_SPEED_1_50, 1, 50, 0},
    {CameraModule::SHUTTER_SPEED_1_40, 1, 40, 0},
    {CameraModule::SHUTTER_SPEED_1_30, 1, 30, 0},
    {CameraModule::SHUTTER_SPEED_1_25, 1, 25, 0},
    {CameraModule::SHUTTER_SPEED_1_20, 1, 20, 0},
    {CameraModule::SHUTTER_SPEED_1_15, 1, 15, 0},
    {CameraModule::SHUTTER_SPEED_1_12DOT5, 1, 12, 5},
    {CameraModule::SHUTTER_SPEED_1_10, 1, 10, 0},
    {CameraModule::SHUTTER_SPEED_1_8, 1, 8, 0},
    {CameraModule::SHUTTER_SPEED_1_6DOT25, 1, 6, 25},
    {CameraModule::SHUTTER_SPEED_1_5, 1, 5, 0},
    {CameraModule::SHUTTER_SPEED_1_4, 1, 4, 0},
    {CameraModule::SHUTTER_SPEED_1_3, 1, 3, 0},
    {CameraModule::SHUTTER_SPEED_1_2DOT5, 1, 2, 5},
    {CameraModule::SHUTTER_SPEED_1_2, 1, 2, 0},
    {CameraModule::SHUTTER_SPEED_1_1DOT67, 1, 1, 67},
    {CameraModule::SHUTTER_SPEED_1_1DOT25, 1, 1, 25},
    {CameraModule::SHUTTER_SPEED_1, 0, 1, 0},
    {CameraModule::SHUTTER_SPEED_1DOT3, 0, 1, 3},
    {CameraModule::SHUTTER_SPEED_1DOT6, 0, 1, 6},
    {CameraModule::SHUTTER_SPEED_2, 0, 2, 0},
    {CameraModule::SHUTTER_SPEED_2DOT5, 0, 2, 5},
    {CameraModule::SHUTTER_SPEED_3, 0, 3, 0},
    {CameraModule::SHUTTER_SPEED_3DOT2, 0, 3, 2},
    {CameraModule::SHUTTER_SPEED_4, 0, 4, 0},
    {CameraModule::SHUTTER_SPEED_5, 0, 5, 0},
    {CameraModule::SHUTTER_SPEED_6, 0, 6, 0},
    {CameraModule::SHUTTER_SPEED_7, 0, 7, 0},
    {CameraModule::SHUTTER_SPEED_8, 0, 8, 0},
    {CameraModule::SHUTTER_SPEED_9, 0, 9, 0},
    {CameraModule::SHUTTER_SPEED_10, 0, 10, 0},
    {CameraModule::SHUTTER_SPEED_13, 0, 13, 0},
    {CameraModule::SHUTTER_SPEED_15, 0, 15, 0},
    {CameraModule::SHUTTER_SPEED_20, 0, 20, 0},
    {CameraModule::SHUTTER_SPEED_25, 0, 25, 0},
    {CameraModule::SHUTTER_SPEED_30, 0, 30, 0},
};
// Catches a dropped or an extra row at build time, though not a wrong number or a repeated one. A
// new member needs its row and this count changed together.
static_assert(std::size(kShutterRows) == 67, "one row per member");

}  // namespace

// Fifteen bits of integer part, one reciprocal bit and one decimal byte make 3 bytes. Padding
// would change the size of the record.
static_assert(sizeof(CameraModule::ShutterSpeedType) == 3, "shutter record");

// Cuts each argument to its field instead of rejecting it, so callers must pass values in range:
// an integer part of 40000 would become 7232, a reciprocal of 2 would become 0.
CameraModule::ShutterSpeedType createShutterSpeedStruct(int reciprocal, int integer_part, int decimal_part) {
    CameraModule::ShutterSpeedType record{};
    record.integer_part = static_cast<uint16_t>(integer_part & 0x7FFF);
    record.reciprocal = static_cast<uint16_t>(reciprocal & 0x1);
    record.decimal_part = static_cast<uint8_t>(decimal_part);
    return record;
}

// A member without a row gives the all-zero record and no error. No row has an integer part of 0,
// so a caller can tell that result from a real speed.
CameraModule::ShutterSpeedType ShutterSpeedEnumToShutterSpeedType(CameraModule::ShutterSpeed shutterSpeed) {
    for (const ShutterRow &row : kShutterRows) {
        if (row.member == shutterSpeed) {
            return createShutterSpeedStruct(row.reciprocal, row.integerPart, row.decimalPart);
        }
    }
    return createShutterSpeedStruct(0, 0, 0);
}

// Wants all three numbers to match exactly and picks no nearest speed: {1, 12, 5} is 1/12.5 s,
// while {1, 12, 0} gives SHUTTER_SPEED_UNKNOWN. The all-zero record ends there too, so a failed
// conversion stays unknown on the way back.
CameraModule::ShutterSpeed ShutterSpeedTypeToShutterSpeedEnum(int reciprocal, int integer_part, int decimal_part) {
    for (const ShutterRow &row : kShutterRows) {
        if (row.reciprocal == reciprocal && row.integerPart == integer_part && row.decimalPart == decimal_part) {
            return row.member;
        }
    }
    return CameraModule::SHUTTER_SPEED_UNKNOWN;
}

}  // namespace ULKA
}  // namespace KRO
