// The aircraft's commands, each a {command set, command id} pair. Modules name their commands
// by these constants and hand them to the LegacyLinker, which reads cmd[0] and cmd[1].
#ifndef ULKA_OPEN_PROTOCOL_CMD_H
#define ULKA_OPEN_PROTOCOL_CMD_H

#include <cstdint>

namespace KRO {
namespace ULKA {

namespace OpenProtocolCMD {
namespace CMDSet {

// The set number is the first byte of each pair in CMDSet. It has meaning only within this
// protocol: V1ProtocolCMD below numbers its sets separately, so {0x02, 0x01} is
// Broadcast::lostCTRL here and Camera::takePhoto there. Code that handles both must know the
// protocol before it compares pairs.
inline constexpr uint8_t basic = 0x00;
inline constexpr uint8_t control = 0x01;
inline constexpr uint8_t broadcast = 0x02;
inline constexpr uint8_t mission = 0x03;
inline constexpr uint8_t hardwareSync = 0x04;
inline constexpr uint8_t virtualRC = 0x05;
// The numbers jump from 0x05 to 0x09, then to 0x0B and 0xFE, so they do not serve as a dense table
// index.
inline constexpr uint8_t mfio = 0x09;
inline constexpr uint8_t subscribe = 0x0B;
inline constexpr uint8_t intelligent = 0xFE;

namespace Basic {
// Each command is an array of exactly two bytes. It decays to a plain pointer when passed on,
// which loses the length, so a new entry must have both bytes for readers of cmd[0] and cmd[1].
inline constexpr uint8_t getVersion[] = {basic, 0x00};
inline constexpr uint8_t frequency[] = {basic, 0x10};
// Outgoing half of the payload channel; the incoming half is Broadcast::fromPayload, {0x02, 0x06},
// in another set.
inline constexpr uint8_t toPayload[] = {basic, 0xFB};
inline constexpr uint8_t heatBeatCmd[] = {basic, 0xFC};
// PayloadDevice and MobileDevice both send in the basic set, so the id alone, 0xFB or 0xFE, tells
// the two destinations apart.
inline constexpr uint8_t toMobile[] = {basic, 0xFE};
}  // namespace Basic

namespace Control {
// Here the plain name still means the set number 0x01, because the array of the same name is
// declared further down.
inline constexpr uint8_t setControl[] = {control, 0x00};
inline constexpr uint8_t task[] = {control, 0x01};
inline constexpr uint8_t status[] = {control, 0x02};
// From its own declarator on, this array hides the set number of the same name. Its initialiser
// and the entries after it therefore need the CMDSet:: qualifier; the bare name would be an array,
// which does not convert to a byte.
inline constexpr uint8_t control[] = {CMDSet::control, 0x03};
inline constexpr uint8_t emergencyBrake[] = {CMDSet::control, 0x04};
inline constexpr uint8_t setArm[] = {CMDSet::control, 0x05};
inline constexpr uint8_t killSwitch[] = {CMDSet::control, 0x06};
inline constexpr uint8_t setHomeLocation[] = {CMDSet::control, 0x07};
inline constexpr uint8_t gimbalSpeed[] = {CMDSet::control, 0x1A};
inline constexpr uint8_t gimbalAngle[] = {CMDSet::control, 0x1B};
inline constexpr uint8_t cameraShot[] = {CMDSet::control, 0x20};
inline constexpr uint8_t cameraVideoStart[] = {CMDSet::control, 0x21};
inline constexpr uint8_t cameraVideoStop[] = {CMDSet::control, 0x22};
inline constexpr uint8_t extendedFunction[] = {CMDSet::control, 0x30};
inline constexpr uint8_t parameterRead[] = {CMDSet::control, 0x41};
inline constexpr uint8_t parameterWrite[] = {CMDSet::control, 0x42};
}  // namespace Control

namespace Broadcast {
// The array takes the name of its set, so the qualifier is needed from the first entry on.
inline constexpr uint8_t broadcast[] = {CMDSet::broadcast, 0x00};
inline constexpr uint8_t lostCTRL[] = {CMDSet::broadcast, 0x01};
// MobileDevice binds its callback to this pair.
inline constexpr uint8_t fromMobile[] = {CMDSet::broadcast, 0x02};
// Inside this namespace the names mission and subscribe mean these arrays, not the set numbers
// 0x03 and 0x0B.
inline constexpr uint8_t mission[] = {CMDSet::broadcast, 0x03};
inline constexpr uint8_t waypoint[] = {CMDSet::broadcast, 0x04};
inline constexpr uint8_t subscribe[] = {CMDSet::broadcast, 0x05};
// PayloadDevice binds its callback to this pair.
inline constexpr uint8_t fromPayload[] = {CMDSet::broadcast, 0x06};
inline constexpr uint8_t bremWidgetValue[] = {CMDSet::broadcast, 0x07};
inline constexpr uint8_t test[] = {CMDSet::broadcast, 0xEF};
}  // namespace Broadcast

namespace Mission {
// The plain name is the set number 0x03 again, since Broadcast::mission lives in a sibling
// namespace. The high digit of the id groups the entries: 0x1_ for waypoint, 0x2_ for hotpoint and
// 0x3_ for follow.
inline constexpr uint8_t waypointInit[] = {mission, 0x10};
inline constexpr uint8_t waypointAddPoint[] = {mission, 0x11};
inline constexpr uint8_t waypointSetStart[] = {mission, 0x12};
inline constexpr uint8_t waypointSetPause[] = {mission, 0x13};
inline constexpr uint8_t waypointDownload[] = {mission, 0x14};
inline constexpr uint8_t waypointIndexDownload[] = {mission, 0x15};
inline constexpr uint8_t waypointSetVelocity[] = {mission, 0x16};
inline constexpr uint8_t waypointGetVelocity[] = {mission, 0x17};
inline constexpr uint8_t hotpointStart[] = {mission, 0x20};
inline constexpr uint8_t hotpointStop[] = {mission, 0x21};
inline constexpr uint8_t hotpointSetPause[] = {mission, 0x22};
inline constexpr uint8_t hotpointYawRate[] = {mission, 0x23};
inline constexpr uint8_t hotpointRadius[] = {mission, 0x24};
inline constexpr uint8_t hotpointSetYaw[] = {mission, 0x25};
inline constexpr uint8_t hotpointDownload[] = {mission, 0x26};
inline constexpr uint8_t followStart[] = {mission, 0x30};
inline constexpr uint8_t followStop[] = {mission, 0x31};
inline constexpr uint8_t followSetPause[] = {mission, 0x32};
inline constexpr uint8_t followTarget[] = {mission, 0x33};
}  // namespace Mission

namespace HardwareSync {
// This is {0x04, 0x00}, not the {0x02, 0x00} of Broadcast::broadcast, so callers must name the
// namespace.
inline constexpr uint8_t broadcast[] = {hardwareSync, 0x00};
inline constexpr uint8_t ppsNMEAGPSGSA[] = {hardwareSync, 0x01};
inline constexpr uint8_t ppsNMEAGPSRMC[] = {hardwareSync, 0x02};
inline constexpr uint8_t ppsNMEARTKGSA[] = {hardwareSync, 0x03};
inline constexpr uint8_t ppsNMEARTKRMC[] = {hardwareSync, 0x04};
inline constexpr uint8_t ppsUTCTime[] = {hardwareSync, 0x05};
inline constexpr uint8_t ppsUTCFCTimeRef[] = {hardwareSync, 0x06};
inline constexpr uint8_t ppsSource[] = {hardwareSync, 0x07};
}  // namespace HardwareSync

// Settings and data are one command on the wire.
namespace VirtualRC {
inline constexpr uint8_t settings[] = {virtualRC, 0x00};
// The two arrays hold equal bytes but are separate objects: compare commands by their bytes, not
// by address.
inline constexpr uint8_t data[] = {virtualRC, 0x00};
}  // namespace VirtualRC

namespace MFIO {
// The payload sizes differ by command: 8 bytes for init, 5 for set and 4 for get, as encoded in
// vehicle/mfio.cpp.
inline constexpr uint8_t init[] = {mfio, 0x02};
inline constexpr uint8_t set[] = {mfio, 0x03};
// The blocking MFIO::getValue also compares a reply's set and id with these bytes to tell a real
// read reply from a plain error code.
inline constexpr uint8_t get[] = {mfio, 0x04};
}  // namespace MFIO

namespace Subscribe {
// These requests use set 0x0B, while Broadcast::subscribe is {0x02, 0x05}; a handler for one does
// not match the other.
inline constexpr uint8_t versionMatch[] = {subscribe, 0x00};
inline constexpr uint8_t addPackage[] = {subscribe, 0x01};
inline constexpr uint8_t reset[] = {subscribe, 0x02};
inline constexpr uint8_t removePackage[] = {subscribe, 0x03};
inline constexpr uint8_t updatePackageFreq[] = {subscribe, 0x04};
inline constexpr uint8_t pauseResume[] = {subscribe, 0x05};
inline constexpr uint8_t getConfig[] = {subscribe, 0x06};
}  // namespace Subscribe

namespace Intelligent {
inline constexpr uint8_t setAvoidObstacle[] = {intelligent, 0x01};
}  // namespace Intelligent

}  // namespace CMDSet
}  // namespace OpenProtocolCMD

namespace V1ProtocolCMD {

namespace Common {
// The V1 tables write the set byte out in each entry. This version request is {0x00, 0x01} and
// Basic::getVersion is {0x00, 0x00}, so the two are not interchangeable.
inline constexpr uint8_t getVersion[] = {0x00, 0x01};
inline constexpr uint8_t downloadFile[] = {0x00, 0x26};
// The acknowledgement has an id of its own, so matching on the request's 0x26 does not find it.
inline constexpr uint8_t downloadFileAck[] = {0x00, 0x27};
}  // namespace Common

namespace Camera {
inline constexpr uint8_t takePhoto[] = {0x02, 0x01};
inline constexpr uint8_t takeVideo[] = {0x02, 0x02};
// Where a setting has both a setter and a getter in this group, the getter's id is the setter's
// plus one: 0x10 and 0x11 here, 0x6A and 0x6B for the shot mode.
inline constexpr uint8_t setMode[] = {0x02, 0x10};
inline constexpr uint8_t getMode[] = {0x02, 0x11};
inline constexpr uint8_t setExposureMode[] = {0x02, 0x1E};
inline constexpr uint8_t getExposureMode[] = {0x02, 0x1F};
inline constexpr uint8_t setMeteringMode[] = {0x02, 0x22};
inline constexpr uint8_t getMeteringMode[] = {0x02, 0x23};
inline constexpr uint8_t setFocusMode[] = {0x02, 0x24};
inline constexpr uint8_t getFocusMode[] = {0x02, 0x25};
inline constexpr uint8_t setApertureSize[] = {0x02, 0x26};
inline constexpr uint8_t getApertureSize[] = {0x02, 0x27};
inline constexpr uint8_t setShutterSpeed[] = {0x02, 0x28};
inline constexpr uint8_t getShutterSpeed[] = {0x02, 0x29};
inline constexpr uint8_t setIsoParameter[] = {0x02, 0x2A};
inline constexpr uint8_t getIsoParameter[] = {0x02, 0x2B};
inline constexpr uint8_t setEvParameter[] = {0x02, 0x2E};
inline constexpr uint8_t getEvParameter[] = {0x02, 0x2F};
inline constexpr uint8_t setSpotFocusAera[] = {0x02, 0x30};
inline constexpr uint8_t getSpotFocusAera[] = {0x02, 0x31};
inline constexpr uint8_t setCommonZoomPara[] = {0x02, 0x34};
inline constexpr uint8_t getCommonZoomPara[] = {0x02, 0x35};
inline constexpr uint8_t setTimeLapsePara[] = {0x02, 0x4A};
inline constexpr uint8_t setShotMode[] = {0x02, 0x6A};
inline constexpr uint8_t getShotMode[] = {0x02, 0x6B};
// These pairs share their values: one command on the wire under two names.
inline constexpr uint8_t setZoomParameter[] = {0x02, 0xB8};
inline constexpr uint8_t controlOptizoom[] = {0x02, 0xB8};
// A switch over the ids can hold only one case for such a pair, as a second label with the value
// 0xC4 would not compile.
inline constexpr uint8_t setFocusParameter[] = {0x02, 0xC4};
inline constexpr uint8_t setPointZoomMode[] = {0x02, 0xC4};
inline constexpr uint8_t getFocusParameter[] = {0x02, 0xC5};
inline constexpr uint8_t getPointZoomMode[] = {0x02, 0xC5};
// From here on the ids are unique again.
inline constexpr uint8_t pointZoomCtrl[] = {0x02, 0xC6};
inline constexpr uint8_t setModeProfile[] = {0x02, 0xE1};
}  // namespace Camera

namespace fc {
// Set byte 0x03 is also the mission set of the other protocol.
inline constexpr uint8_t usbFlightMode[] = {0x03, 0x1B};
inline constexpr uint8_t batteryInfo[] = {0x03, 0x51};
}  // namespace fc

namespace Gimbal {
// Gimbal rotation here is {0x04, 0x0A}; the other protocol has its own gimbal commands under
// Control, {0x01, 0x1A} and {0x01, 0x1B}.
inline constexpr uint8_t rotateAngle[] = {0x04, 0x0A};
inline constexpr uint8_t resetAngle[] = {0x04, 0x4C};
}  // namespace Gimbal

namespace BatteryCmd {
inline constexpr uint8_t getBatteryDynamicInfo[] = {0x0D, 0x02};
}  // namespace BatteryCmd

namespace HMS {
inline constexpr uint8_t hmsStatus[] = {0x21, 0x05};
inline constexpr uint8_t hmsPushData[] = {0x21, 0x06};
}  // namespace HMS

namespace waypointV2 {
// These commands have a set of their own, 0x22, separate from the waypoint entries of Mission in
// set 0x03. The ids have gaps, such as 0x03 to 0x05 and 0x09 to 0x0D, so they cannot be walked as
// a range.
inline constexpr uint8_t waypointInitV2[] = {0x22, 0x01};
inline constexpr uint8_t waypointUploadV2[] = {0x22, 0x02};
// Start and stop share one pair, as do resume and pause at 0x07, so the command bytes alone do not
// tell which is meant.
inline constexpr uint8_t waypointStartStopV2[] = {0x22, 0x03};
inline constexpr uint8_t waypointSetGlobVelocityV2[] = {0x22, 0x05};
inline constexpr uint8_t waypointGetGlobVelocityV2[] = {0x22, 0x06};
inline constexpr uint8_t waypointResumePauseV2[] = {0x22, 0x07};
inline constexpr uint8_t waypointDownloadInitV2[] = {0x22, 0x08};
inline constexpr uint8_t waypointDownloadPtV2[] = {0x22, 0x09};
inline constexpr uint8_t waypointGetMaxPtNumV2[] = {0x22, 0x0D};
inline constexpr uint8_t waypointGetWayptIdxInListV2[] = {0x22, 0x0E};
inline constexpr uint8_t waypointBreakRestoreV2[] = {0x22, 0x17};
inline constexpr uint8_t waypointUploadActionV2[] = {0x22, 0x18};
inline constexpr uint8_t waypointDownloadActionV2[] = {0x22, 0x19};
inline constexpr uint8_t waypointGetRemainSpaceV2[] = {0x22, 0x1A};
inline constexpr uint8_t waypointGetStatePushDataV2[] = {0x22, 0x1B};
inline constexpr uint8_t waypointGetEventPushDataV2[] = {0x22, 0x1C};
inline constexpr uint8_t waypointGetInfoV2[] = {0x22, 0x1D};
inline constexpr uint8_t waypointGetMinMaxActionIDV2[] = {0x22, 0x1E};
inline constexpr uint8_t waypointGetBreakInfoV2[] = {0x22, 0x27};
}  // namespace waypointV2

namespace BREM {
// Set 0x3C holds these requests, whereas Broadcast::bremWidgetValue is a push in set 0x02.
inline constexpr uint8_t IDVerification[] = {0x3C, 0x37};
inline constexpr uint8_t uploadPolicyFile[] = {0x3C, 0x40};
}  // namespace BREM

namespace SDK {
inline constexpr uint8_t obtainDownloadRight[] = {0x49, 0x20};
}  // namespace SDK

}  // namespace V1ProtocolCMD

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_OPEN_PROTOCOL_CMD_H
