// The camera's setting values and the shutter conversion, both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "payload/camera_module.h"
#include "vehicle/internal/wire_bytes.h"

using KRO::ULKA::CameraModule;
using KRO::ULKA::ShutterSpeedEnumToShutterSpeedType;
using KRO::ULKA::ShutterSpeedTypeToShutterSpeedEnum;

namespace {

// Reading the member names independently: SHUTTER_SPEED_1_t is 1/t s, SHUTTER_SPEED_t is t s.
struct NamedShutter {
    // Printed with each failed check inside the loops, since the bare numbers alone would not tell
    // which row broke.
    const char *name;
    CameraModule::ShutterSpeed member;
    // 1 when the time is one over the number, 0 when the number is the seconds themselves. Only
    // this field tells some members apart: {1, 2, 5} is 1/2.5 s and {0, 2, 5} is 2.5 s.
    int reciprocal;
    int integerPart;
    // The digits after the point read as a plain integer, not a scaled fraction: 12DOT5 gives 5
    // and 6DOT25 gives 25.
    int decimalPart;
};

// The row order matters, because a row's index must equal its member's value: a new member has to
// be added at its own place, not at the end. Rows 0 to 47 are the fractions and rows 48 to 66 the
// times from one second up. SHUTTER_SPEED_UNKNOWN has no row, as it lies outside this run and has
// no time to pack.
const NamedShutter kNamed[] = {
    {"SHUTTER_SPEED_1_8000", CameraModule::SHUTTER_SPEED_1_8000, 1, 8000, 0},
    {"SHUTTER_SPEED_1_6400", CameraModule::SHUTTER_SPEED_1_6400, 1, 6400, 0},
    {"SHUTTER_SPEED_1_6000", CameraModule::SHUTTER_SPEED_1_6000, 1, 6000, 0},
    {"SHUTTER_SPEED_1_5000", CameraModule::SHUTTER_SPEED_1_5000, 1, 5000, 0},
    {"SHUTTER_SPEED_1_4000", CameraModule::SHUTTER_SPEED_1_4000, 1, 4000, 0},
    {"SHUTTER_SPEED_1_3200", CameraModule::SHUTTER_SPEED_1_3200, 1, 3200, 0},
    {"SHUTTER_SPEED_1_3000", CameraModule::SHUTTER_SPEED_1_3000, 1, 3000, 0},
    {"SHUTTER_SPEED_1_2500", CameraModule::SHUTTER_SPEED_1_2500, 1, 2500, 0},
    {"SHUTTER_SPEED_1_2000", CameraModule::SHUTTER_SPEED_1_2000, 1, 2000, 0},
    {"SHUTTER_SPEED_1_1600", CameraModule::SHUTTER_SPEED_1_1600, 1, 1600, 0},
    {"SHUTTER_SPEED_1_1500", CameraModule::SHUTTER_SPEED_1_1500, 1, 1500, 0},
    {"SHUTTER_SPEED_1_1250", CameraModule::SHUTTER_SPEED_1_1250, 1, 1250, 0},
    {"SHUTTER_SPEED_1_1000", CameraModule::SHUTTER_SPEED_1_1000, 1, 1000, 0},
    {"SHUTTER_SPEED_1_800", CameraModule::SHUTTER_SPEED_1_800, 1, 800, 0},
    {"SHUTTER_SPEED_1_725", CameraModule::SHUTTER_SPEED_1_725, 1, 725, 0},
    {"SHUTTER_SPEED_1_640", CameraModule::SHUTTER_SPEED_1_640, 1, 640, 0},
    {"SHUTTER_SPEED_1_500", CameraModule::SHUTTER_SPEED_1_500, 1, 500, 0},
    {"SHUTTER_SPEED_1_400", CameraModule::SHUTTER_SPEED_1_400, 1, 400, 0},
    {"SHUTTER_SPEED_1_350", CameraModule::SHUTTER_SPEED_1_350, 1, 350, 0},
    {"SHUTTER_SPEED_1_320", CameraModule::SHUTTER_SPEED_1_320, 1, 320, 0},
    {"SHUTTER_SPEED_1_250", CameraModule::SHUTTER_SPEED_1_250, 1, 250, 0},
    {"SHUTTER_SPEED_1_240", CameraModule::SHUTTER_SPEED_1_240, 1, 240, 0},
    {"SHUTTER_SPEED_1_200", CameraModule::SHUTTER_SPEED_1_200, 1, 200, 0},
    {"SHUTTER_SPEED_1_180", CameraModule::SHUTTER_SPEED_1_180, 1, 180, 0},
    {"SHUTTER_SPEED_1_160", CameraModule::SHUTTER_SPEED_1_160, 1, 160, 0},
    {"SHUTTER_SPEED_1_125", CameraModule::SHUTTER_SPEED_1_125, 1, 125, 0},
    {"SHUTTER_SPEED_1_120", CameraModule::SHUTTER_SPEED_1_120, 1, 120, 0},
    {"SHUTTER_SPEED_1_100", CameraModule::SHUTTER_SPEED_1_100, 1, 100, 0},
    {"SHUTTER_SPEED_1_90", CameraModule::SHUTTER_SPEED_1_90, 1, 90, 0},
    {"SHUTTER_SPEED_1_80", CameraModule::SHUTTER_SPEED_1_80, 1, 80, 0},
    {"SHUTTER_SPEED_1_60", CameraModule::SHUTTER_SPEED_1_60, 1, 60, 0},
    {"SHUTTER_SPEED_1_50", CameraModule::SHUTTER_SPEED_1_50, 1, 50, 0},
    {"SHUTTER_SPEED_1_40", CameraModule::SHUTTER_SPEED_1_40, 1, 40, 0},
    {"SHUTTER_SPEED_1_30", CameraModule::SHUTTER_SPEED_1_30, 1, 30, 0},
    {"SHUTTER_SPEED_1_25", CameraModule::SHUTTER_SPEED_1_25, 1, 25, 0},
    {"SHUTTER_SPEED_1_20", CameraModule::SHUTTER_SPEED_1_20, 1, 20, 0},
    {"SHUTTER_SPEED_1_15", CameraModule::SHUTTER_SPEED_1_15, 1, 15, 0},
    {"SHUTTER_SPEED_1_12DOT5", CameraModule::SHUTTER_SPEED_1_12DOT5, 1, 12, 5},
    {"SHUTTER_SPEED_1_10", CameraModule::SHUTTER_SPEED_1_10, 1, 10, 0},
    {"SHUTTER_SPEED_1_8", CameraModule::SHUTTER_SPEED_1_8, 1, 8, 0},
    {"SHUTTER_SPEED_1_6DOT25", CameraModule::SHUTTER_SPEED_1_6DOT25, 1, 6, 25},
    {"SHUTTER_SPEED_1_5", CameraModule::SHUTTER_SPEED_1_5, 1, 5, 0},
    {"SHUTTER_SPEED_1_4", CameraModule::SHUTTER_SPEED_1_4, 1, 4, 0},
    {"SHUTTER_SPEED_1_3", CameraModule::SHUTTER_SPEED_1_3, 1, 3, 0},
    {"SHUTTER_SPEED_1_2DOT5", CameraModule::SHUTTER_SPEED_1_2DOT5, 1, 2, 5},
    {"SHUTTER_SPEED_1_2", CameraModule::SHUTTER_SPEED_1_2, 1, 2, 0},
    {"SHUTTER_SPEED_1_1DOT67", CameraModule::SHUTTER_SPEED_1_1DOT67, 1, 1, 67},
    {"SHUTTER_SPEED_1_1DOT25", CameraModule::SHUTTER_SPEED_1_1DOT25, 1, 1, 25},
    {"SHUTTER_SPEED_1", CameraModule::SHUTTER_SPEED_1, 0, 1, 0},
    {"SHUTTER_SPEED_1DOT3", CameraModule::SHUTTER_SPEED_1DOT3, 0, 1, 3},
    {"SHUTTER_SPEED_1DOT6", CameraModule::SHUTTER_SPEED_1DOT6, 0, 1, 6},
    {"SHUTTER_SPEED_2", CameraModule::SHUTTER_SPEED_2, 0, 2, 0},
    {"SHUTTER_SPEED_2DOT5", CameraModule::SHUTTER_SPEED_2DOT5, 0, 2, 5},
    {"SHUTTER_SPEED_3", CameraModule::SHUTTER_SPEED_3, 0, 3, 0},
    {"SHUTTER_SPEED_3DOT2", CameraModule::SHUTTER_SPEED_3DOT2, 0, 3, 2},
    {"SHUTTER_SPEED_4", CameraModule::SHUTTER_SPEED_4, 0, 4, 0},
    {"SHUTTER_SPEED_5", CameraModule::SHUTTER_SPEED_5, 0, 5, 0},
    {"SHUTTER_SPEED_6", CameraModule::SHUTTER_SPEED_6, 0, 6, 0},
    {"SHUTTER_SPEED_7", CameraModule::SHUTTER_SPEED_7, 0, 7, 0},
    {"SHUTTER_SPEED_8", CameraModule::SHUTTER_SPEED_8, 0, 8, 0},
    {"SHUTTER_SPEED_9", CameraModule::SHUTTER_SPEED_9, 0, 9, 0},
    {"SHUTTER_SPEED_10", CameraModule::SHUTTER_SPEED_10, 0, 10, 0},
    {"SHUTTER_SPEED_13", CameraModule::SHUTTER_SPEED_13, 0, 13, 0},
    {"SHUTTER_SPEED_15", CameraModule::SHUTTER_SPEED_15, 0, 15, 0},
    {"SHUTTER_SPEED_20", CameraModule::SHUTTER_SPEED_20, 0, 20, 0},
    {"SHUTTER_SPEED_25", CameraModule::SHUTTER_SPEED_25, 0, 25, 0},
    {"SHUTTER_SPEED_30", CameraModule::SHUTTER_SPEED_30, 0, 30, 0},
};

// The 3 bytes as the camera sends them.
void wireBytes(const CameraModule::ShutterSpeedType &s, uint8_t out[3]) {
    // Copies the record's memory as it lies, so this depends on the struct being exactly 3 bytes
    // with no padding, which the RecordSizes test checks.
    std::memcpy(out, &s, 3);
}

}  // namespace

// Ties the enum's numbers to the table's order. A member inserted or removed in the middle shifts
// those after it and shows up here by name.
TEST(CameraShutter, SixtySevenMembersNumberedInOrder) {
    // The count comes first because the loop below only covers rows that exist: a table missing
    // its last rows would still pass it.
    ASSERT_EQ(std::size(kNamed), 67u);
    for (size_t i = 0; i < std::size(kNamed); ++i) EXPECT_EQ(static_cast<size_t>(kNamed[i].member), i) << kNamed[i].name;
    // Literal values at telling places, independent of the table: a half step, the last fraction
    // (47), the first whole second (48) and the last member (66).
    EXPECT_EQ(CameraModule::SHUTTER_SPEED_1_12DOT5, 37u);
    EXPECT_EQ(CameraModule::SHUTTER_SPEED_1_1DOT25, 47u);
    EXPECT_EQ(CameraModule::SHUTTER_SPEED_1, 48u);
    EXPECT_EQ(CameraModule::SHUTTER_SPEED_30, 66u);
    EXPECT_EQ(CameraModule::SHUTTER_SPEED_UNKNOWN, 255u);
}

// Checks both directions for each row against the table rather than against each other, so two
// matching mistakes in the conversions cannot cancel out.
TEST(CameraShutter, EveryMemberPacksToItsNameAndBack) {
    for (const NamedShutter &n : kNamed) {
        CameraModule::ShutterSpeedType s = ShutterSpeedEnumToShutterSpeedType(n.member);
        EXPECT_EQ(s.reciprocal, n.reciprocal) << n.name;
        EXPECT_EQ(s.integer_part, n.integerPart) << n.name;
        EXPECT_EQ(s.decimal_part, n.decimalPart) << n.name;
        // The way back starts from the table's columns, not from s, so it is tested even when the
        // packing above went wrong.
        EXPECT_EQ(ShutterSpeedTypeToShutterSpeedEnum(n.reciprocal, n.integerPart, n.decimalPart), n.member) << n.name;
    }
}

// Fixes the layout that the field checks cannot see. The first two bytes are a little-endian
// number whose top bit is the reciprocal flag, and the third is the decimal part. For 1/8000, 8000
// is 0x1F40: the low byte 0x40 goes first, then 0x1F with 0x80 set gives 0x9F. For 1/6.25 the
// bytes are 6, the flag alone as 0x80, and 25 as 0x19.
TEST(CameraShutter, WireBytesOfTellingMembers) {
    struct Case {
        CameraModule::ShutterSpeed member;
        uint8_t bytes[3];
    } cases[] = {
        {CameraModule::SHUTTER_SPEED_1_8000, {0x40, 0x9F, 0x00}},
        {CameraModule::SHUTTER_SPEED_2DOT5, {0x02, 0x00, 0x05}},
        {CameraModule::SHUTTER_SPEED_1_12DOT5, {0x0C, 0x80, 0x05}},
        {CameraModule::SHUTTER_SPEED_1_6DOT25, {0x06, 0x80, 0x19}},
        {CameraModule::SHUTTER_SPEED_30, {0x1E, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        uint8_t out[3];
        wireBytes(ShutterSpeedEnumToShutterSpeedType(c.member), out);
        // Compares raw bytes, so a field moved to another bit or byte fails even if its value
        // still reads back correctly.
        EXPECT_EQ(0, std::memcmp(out, c.bytes, 3)) << c.member;
    }
}

// A record must match a member in all three parts, with no rounding to a near one. {1, 8000, 5}
// differs from 1/8000 only in its decimals and {0, 8000, 0} only in the flag, and both read as
// unknown. The last two rows differ only in the flag and give two different members.
TEST(CameraShutter, RecordsOfNoMemberReadUnknown) {
    struct Case {
        int reciprocal, integerPart, decimalPart;
        CameraModule::ShutterSpeed expected;
    } cases[] = {
        {1, 8000, 5, CameraModule::SHUTTER_SPEED_UNKNOWN},
        {0, 0, 0, CameraModule::SHUTTER_SPEED_UNKNOWN},
        {0, 8000, 0, CameraModule::SHUTTER_SPEED_UNKNOWN},
        {1, 2, 5, CameraModule::SHUTTER_SPEED_1_2DOT5},
        {0, 2, 5, CameraModule::SHUTTER_SPEED_2DOT5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ShutterSpeedTypeToShutterSpeedEnum(c.reciprocal, c.integerPart, c.decimalPart), c.expected);
    }
}

// The all-zero record can stand for unknown because each named member has an integer part of at
// least 1, so none of them packs to it.
TEST(CameraShutter, UnknownPacksToZeroRecordAndBack) {
    CameraModule::ShutterSpeedType s = ShutterSpeedEnumToShutterSpeedType(CameraModule::SHUTTER_SPEED_UNKNOWN);
    uint8_t out[3];
    wireBytes(s, out);
    // The OR of the three bytes is zero only when each of them is zero.
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    EXPECT_EQ(ShutterSpeedTypeToShutterSpeedEnum(s.reciprocal, s.integer_part, s.decimal_part),
              CameraModule::SHUTTER_SPEED_UNKNOWN);
}

// The numbers are written out as literals so that a member added or moved in an enum, which would
// silently renumber its neighbours, fails here. The unknown values differ in width: 65535 for ISO
// and focus mode, but 255 for the shutter.
TEST(CameraSettingTypes, ValuesAsTheCameraKnowsThem) {
    EXPECT_EQ(CameraModule::ISO_400, 5u);
    EXPECT_EQ(CameraModule::ISO_UNKNOWN, 65535u);
    EXPECT_EQ(CameraModule::N_5_0, 1u);
    // Zero compensation is 16, not 0: it sits halfway between N_5_0 at 1 and P_5_0 at 31, fifteen
    // steps from either end.
    EXPECT_EQ(CameraModule::N_0_0, 16u);
    EXPECT_EQ(CameraModule::P_5_0, 31u);
    EXPECT_EQ(CameraModule::AEB_COUNT_KNOWN, 255u);
    EXPECT_EQ(CameraModule::REGIONAL_SR, 22u);
    EXPECT_EQ(CameraModule::FOCUS_MODE_UNKNOWN, 65535u);
    uint8_t b[2];
    // F_22 has the value 2200, which is 0x0898, so written low byte first it becomes 0x98, 0x08.
    KRO::ULKA::le::write16(b, static_cast<uint16_t>(CameraModule::F_22));
    EXPECT_EQ(b[0], 0x98);
    EXPECT_EQ(b[1], 0x08);
}

// Sizes are compared exactly because these records are laid over bytes: padding added by the
// compiler would move the fields behind it. Odd sizes such as 3, 5 and 51 are the first to change
// if packing is lost.
TEST(CameraSettingTypes, RecordSizes) {
    EXPECT_EQ(sizeof(CameraModule::FloatPoint), 8u);
    EXPECT_EQ(sizeof(CameraModule::PhotoIntervalData), 3u);
    EXPECT_EQ(sizeof(CameraModule::CaptureParamData), 6u);
    EXPECT_EQ(sizeof(CameraModule::kro_camera_timelapse_capture_with_ms), 6u);
    EXPECT_EQ(sizeof(CameraModule::ShutterSpeedType), 3u);
    EXPECT_EQ(sizeof(CameraModule::camera_zoom_data_type), 5u);
    EXPECT_EQ(sizeof(CameraModule::zoomOptiParamType), 4u);
    EXPECT_EQ(sizeof(KRO::ULKA::kro_camera_len_para_push), 51u);
}
