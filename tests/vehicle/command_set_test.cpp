/*
 * Pins the numbers behind the command and reply-code constants. A command constant is read as a
 * byte array whose first byte is the command set and whose second is the id within that set, and
 * the separate set ids must agree with that first byte. Reply codes are compared with literals or
 * with each other. The tests build no objects and share no state, so their order does not matter.
 */
#include "vehicle/command_set.h"

#include <gtest/gtest.h>

using namespace KRO::ULKA;

namespace {
struct Case {
    // The test reads cmd[0] and cmd[1] through this pointer, so a constant listed here must hold
    // at least two bytes.
    const uint8_t *cmd;
    uint8_t set;
    uint8_t id;
};
}  // namespace

TEST(CommandSet, ConstantsCarrySetAndId) {
    typedef OpenProtocolCMD::CMDSet S;
    // Two names may share one pair: setZoomParameter and controlOptizoom both expect 0x02, 0xB8,
    // so a pair does not identify a single name.
    const Case cases[] = {
        {S::Basic::getVersion, 0x00, 0x00},
        {S::Basic::heatBeatCmd, 0x00, 0xFC},
        {S::Basic::toMobile, 0x00, 0xFE},
        {S::Control::setControl, 0x01, 0x00},
        {S::Control::extendedFunction, 0x01, 0x30},
        {S::Control::parameterWrite, 0x01, 0x42},
        {S::Broadcast::subscribe, 0x02, 0x05},
        {S::Broadcast::test, 0x02, 0xEF},
        {S::Mission::waypointAddPoint, 0x03, 0x11},
        {S::Mission::followTarget, 0x03, 0x33},
        {S::HardwareSync::ppsSource, 0x04, 0x07},
        {S::VirtualRC::settings, 0x05, 0x00},
        {S::VirtualRC::data, 0x05, 0x00},
        {S::MFIO::get, 0x09, 0x04},
        {S::Subscribe::getConfig, 0x0B, 0x06},
        {S::Intelligent::setAvoidObstacle, 0xFE, 0x01},
        {V1ProtocolCMD::Common::getVersion, 0x00, 0x01},
        {V1ProtocolCMD::Common::downloadFileAck, 0x00, 0x27},
        {V1ProtocolCMD::Camera::setZoomParameter, 0x02, 0xB8},
        {V1ProtocolCMD::Camera::controlOptizoom, 0x02, 0xB8},
        {V1ProtocolCMD::Camera::setModeProfile, 0x02, 0xE1},
        {V1ProtocolCMD::fc::usbFlightMode, 0x03, 0x1B},
        {V1ProtocolCMD::Gimbal::resetAngle, 0x04, 0x4C},
        {V1ProtocolCMD::BatteryCmd::getBatteryDynamicInfo, 0x0D, 0x02},
        {V1ProtocolCMD::HMS::hmsPushData, 0x21, 0x06},
        {V1ProtocolCMD::waypointV2::waypointGetBreakInfoV2, 0x22, 0x27},
        {V1ProtocolCMD::BREM::uploadPolicyFile, 0x3C, 0x40},
        {V1ProtocolCMD::SDK::obtainDownloadRight, 0x49, 0x20},
    };
    for (const Case &c : cases) {
        // The casts to int make a failure print numbers; a uint8_t streamed directly would come
        // out as a character.
        EXPECT_EQ(c.cmd[0], c.set) << int(c.set) << "/" << int(c.id);
        EXPECT_EQ(c.cmd[1], c.id) << int(c.set) << "/" << int(c.id);
    }
}

TEST(CommandSet, SetIdsEqualTheFirstByteOfTheirGroup) {
    typedef OpenProtocolCMD::CMDSet S;
    // One command stands for its whole group, so changing a set id without that command's first
    // byte, or the reverse, fails here.
    EXPECT_EQ(S::basic, S::Basic::frequency[0]);
    EXPECT_EQ(S::control, S::Control::task[0]);
    EXPECT_EQ(S::broadcast, S::Broadcast::broadcast[0]);
    EXPECT_EQ(S::mission, S::Mission::hotpointStart[0]);
    EXPECT_EQ(S::hardwareSync, S::HardwareSync::broadcast[0]);
    EXPECT_EQ(S::virtualRC, S::VirtualRC::data[0]);
    EXPECT_EQ(S::mfio, S::MFIO::init[0]);
    EXPECT_EQ(S::subscribe, S::Subscribe::addPackage[0]);
    EXPECT_EQ(S::intelligent, S::Intelligent::setAvoidObstacle[0]);
}

TEST(CommandSet, ReplyCodeConstantsKeepTheirValues) {
    typedef OpenProtocolCMD C;  // the reply codes are reachable through the command class too
    EXPECT_EQ(C::CommonACK::NO_RESPONSE_ERROR, 0xFFFF);
    EXPECT_EQ(C::CommonACK::SYSTEM_ERROR, 0xFF03);
    EXPECT_EQ(C::CommonACK::KILL_SWITCH_ON, 0x87);
    EXPECT_EQ(C::CommonACK::MOTOR_FAIL_RESERVED_73, 0x49);
    EXPECT_EQ(C::ControlACK::SetControl::IOC_OBTAIN_CONTROL_ERROR, 0xC9);
    EXPECT_EQ(C::ControlACK::Task::PACKED_MODE_NOT_SUPPORTED, 0x16);
    // A code has meaning only within its group: 2 is success for LegacyTask, but an invalid
    // parameter or an unmapped port in the groups below.
    EXPECT_EQ(C::ControlACK::LegacyTask::SUCCESS, 2);
    EXPECT_EQ(C::ControlACK::PARAM_READ_WRITE_INVALID_PARAMETER, 2);
    EXPECT_EQ(C::ControlACK::SET_HOME_LOCATION_FAIL, 1);
    EXPECT_EQ(C::SubscribeACK::MULTIPLE_SUBSCRIBE, 0x24);
    EXPECT_EQ(C::SubscribeACK::VERSION_UNKNOWN_ERROR, 0x59);
    EXPECT_EQ(C::MissionACK::Common::RRETURN_HOME_IN_PROGRESS, 0xF2);
    // Here and on the next line two names are compared with each other, which pins that they are
    // equal but not their number.
    EXPECT_EQ(C::MissionACK::WayPoint::DISTANCE_OVERFLOW, C::MissionACK::WayPoint::TRACE_TOO_LONG);
    EXPECT_EQ(C::MissionACK::WayPoint::TIMEOUT, C::MissionACK::WayPoint::TOTAL_DISTANCE_TOO_LONG);
    EXPECT_EQ(C::MissionACK::IOC::UNKNOWN_TYPE, 0xA1);
    EXPECT_EQ(C::MFIOACK::set::PORT_NOT_MAPPED_ERROR, 2);
}
