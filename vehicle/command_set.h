// Every aircraft command is named by a constant pair {command set, command id}. Pairs that share
// a value are one command on the wire under two names.
#ifndef ULKA_VEHICLE_COMMAND_SET_H
#define ULKA_VEHICLE_COMMAND_SET_H

#include <cstdint>

#include "vehicle/error_code.h"

namespace KRO {
namespace ULKA {

// Groups the open-protocol commands by command set. Each pair is written out as a literal, so its
// first byte repeats the CMDSet constant and has to be changed together with it; nothing in the
// code ties the two. The public base makes ErrorCode's public members reachable through this class
// too.
class OpenProtocolCMD : public ErrorCode {
public:
    // The lower-case constants are bare set ids, and the nested classes hold full pairs.
    // CMDSet::broadcast is the single byte 0x02, while CMDSet::Broadcast::broadcast is {0x02,
    // 0x00}.
    class CMDSet {
    public:
        static constexpr uint8_t basic = 0x00;
        static constexpr uint8_t control = 0x01;
        static constexpr uint8_t broadcast = 0x02;
        static constexpr uint8_t mission = 0x03;
        static constexpr uint8_t hardwareSync = 0x04;
        static constexpr uint8_t virtualRC = 0x05;
        // The set ids are not contiguous from here on: 0x05 is followed by 0x09, 0x0B and 0xFE, so
        // they do not work as indexes into a small array.
        static constexpr uint8_t mfio = 0x09;
        static constexpr uint8_t subscribe = 0x0B;
        static constexpr uint8_t intelligent = 0xFE;

        class Basic {
        public:
            // Byte 0 is the set and byte 1 the id. Code such as battery.cpp hands them over as two
            // separate values, so their order in the braces matters.
            static constexpr uint8_t getVersion[2] = {0x00, 0x00};
            static constexpr uint8_t frequency[2] = {0x00, 0x10};
            // The opposite direction is not in this set: fromPayload is {0x02, 0x06} and
            // fromMobile {0x02, 0x02}, both in Broadcast.
            static constexpr uint8_t toPayload[2] = {0x00, 0xFB};
            static constexpr uint8_t heatBeatCmd[2] = {0x00, 0xFC};
            static constexpr uint8_t toMobile[2] = {0x00, 0xFE};
        };
        // The ids come in separate runs: 0x00 to 0x07, 0x1A to 0x1B, 0x20 to 0x22, 0x30, and 0x41
        // to 0x42. A new command needs an id unused in the whole set, since within a set the id is
        // all that tells two pairs apart.
        class Control {
        public:
            static constexpr uint8_t setControl[2] = {0x01, 0x00};
            static constexpr uint8_t task[2] = {0x01, 0x01};
            static constexpr uint8_t status[2] = {0x01, 0x02};
            // Inside this class the plain name control means this pair and hides the set id
            // CMDSet::control.
            static constexpr uint8_t control[2] = {0x01, 0x03};
            static constexpr uint8_t emergencyBrake[2] = {0x01, 0x04};
            static constexpr uint8_t setArm[2] = {0x01, 0x05};
            static constexpr uint8_t killSwitch[2] = {0x01, 0x06};
            static constexpr uint8_t setHomeLocation[2] = {0x01, 0x07};
            static constexpr uint8_t gimbalSpeed[2] = {0x01, 0x1A};
            static constexpr uint8_t gimbalAngle[2] = {0x01, 0x1B};
            static constexpr uint8_t cameraShot[2] = {0x01, 0x20};
            static constexpr uint8_t cameraVideoStart[2] = {0x01, 0x21};
            static constexpr uint8_t cameraVideoStop[2] = {0x01, 0x22};
            static constexpr uint8_t extendedFunction[2] = {0x01, 0x30};
            static constexpr uint8_t parameterRead[2] = {0x01, 0x41};
            static constexpr uint8_t parameterWrite[2] = {0x01, 0x42};
        };
        // Three names here hide set ids of the enclosing class: broadcast, mission and subscribe.
        // Broadcast::subscribe is {0x02, 0x05}, whereas CMDSet::subscribe is 0x0B, so qualify the
        // name when the set id is meant.
        class Broadcast {
        public:
            static constexpr uint8_t broadcast[2] = {0x02, 0x00};
            static constexpr uint8_t lostCTRL[2] = {0x02, 0x01};
            static constexpr uint8_t fromMobile[2] = {0x02, 0x02};
            static constexpr uint8_t mission[2] = {0x02, 0x03};
            static constexpr uint8_t waypoint[2] = {0x02, 0x04};
            static constexpr uint8_t subscribe[2] = {0x02, 0x05};
            static constexpr uint8_t fromPayload[2] = {0x02, 0x06};
            static constexpr uint8_t bremWidgetValue[2] = {0x02, 0x07};
            static constexpr uint8_t test[2] = {0x02, 0xEF};
        };
        // The high digit of the id separates the kinds of mission: 0x1n waypoint, 0x2n hotpoint,
        // 0x3n follow. hotpointStop (0x21) and followStop (0x31) differ in that digit alone.
        class Mission {
        public:
            static constexpr uint8_t waypointInit[2] = {0x03, 0x10};
            static constexpr uint8_t waypointAddPoint[2] = {0x03, 0x11};
            static constexpr uint8_t waypointSetStart[2] = {0x03, 0x12};
            static constexpr uint8_t waypointSetPause[2] = {0x03, 0x13};
            static constexpr uint8_t waypointDownload[2] = {0x03, 0x14};
            static constexpr uint8_t waypointIndexDownload[2] = {0x03, 0x15};
            static constexpr uint8_t waypointSetVelocity[2] = {0x03, 0x16};
            static constexpr uint8_t waypointGetVelocity[2] = {0x03, 0x17};
            static constexpr uint8_t hotpointStart[2] = {0x03, 0x20};
            static constexpr uint8_t hotpointStop[2] = {0x03, 0x21};
            static constexpr uint8_t hotpointSetPause[2] = {0x03, 0x22};
            static constexpr uint8_t hotpointYawRate[2] = {0x03, 0x23};
            static constexpr uint8_t hotpointRadius[2] = {0x03, 0x24};
            static constexpr uint8_t hotpointSetYaw[2] = {0x03, 0x25};
            static constexpr uint8_t hotpointDownload[2] = {0x03, 0x26};
            static constexpr uint8_t followStart[2] = {0x03, 0x30};
            static constexpr uint8_t followStop[2] = {0x03, 0x31};
            static constexpr uint8_t followSetPause[2] = {0x03, 0x32};
            static constexpr uint8_t followTarget[2] = {0x03, 0x33};
        };
        class HardwareSync {
        public:
            // Not the same as Broadcast::broadcast: this one is {0x04, 0x00}, that one {0x02,
            // 0x00}.
            static constexpr uint8_t broadcast[2] = {0x04, 0x00};
            static constexpr uint8_t ppsNMEAGPSGSA[2] = {0x04, 0x01};
            static constexpr uint8_t ppsNMEAGPSRMC[2] = {0x04, 0x02};
            static constexpr uint8_t ppsNMEARTKGSA[2] = {0x04, 0x03};
            static constexpr uint8_t ppsNMEARTKRMC[2] = {0x04, 0x04};
            static constexpr uint8_t ppsUTCTime[2] = {0x04, 0x05};
            static constexpr uint8_t ppsUTCFCTimeRef[2] = {0x04, 0x06};
            static constexpr uint8_t ppsSource[2] = {0x04, 0x07};
        };
        class VirtualRC {
        public:
            // settings and data have equal bytes, so the pair cannot tell them apart, and a switch
            // on the id with both as cases would not compile.
            static constexpr uint8_t settings[2] = {0x05, 0x00};
            static constexpr uint8_t data[2] = {0x05, 0x00};
        };
        class MFIO {
        public:
            // The named ids run from 0x02 to 0x04, not from zero.
            static constexpr uint8_t init[2] = {0x09, 0x02};
            static constexpr uint8_t set[2] = {0x09, 0x03};
            static constexpr uint8_t get[2] = {0x09, 0x04};
        };
        // The requests that manage subscriptions, with ids 0x00 to 0x06 and no gap.
        // Broadcast::subscribe is a different pair, in set 0x02.
        class Subscribe {
        public:
            static constexpr uint8_t versionMatch[2] = {0x0B, 0x00};
            static constexpr uint8_t addPackage[2] = {0x0B, 0x01};
            static constexpr uint8_t reset[2] = {0x0B, 0x02};
            static constexpr uint8_t removePackage[2] = {0x0B, 0x03};
            static constexpr uint8_t updatePackageFreq[2] = {0x0B, 0x04};
            static constexpr uint8_t pauseResume[2] = {0x0B, 0x05};
            static constexpr uint8_t getConfig[2] = {0x0B, 0x06};
        };
        class Intelligent {
        public:
            static constexpr uint8_t setAvoidObstacle[2] = {0xFE, 0x01};
        };
    };
};

// A separate number space from OpenProtocolCMD, so equal bytes can appear in both: {0x02, 0x01} is
// Camera::takePhoto here and Broadcast::lostCTRL there, {0x02, 0x02} is takeVideo and fromMobile.
// The bytes alone do not say which class a pair came from. There are no constants for the set byte
// on its own here.
class V1ProtocolCMD {
public:
    class Common {
    public:
        // Differs from Basic::getVersion, which is {0x00, 0x00}, so the two equal names cannot be
        // swapped.
        static constexpr uint8_t getVersion[2] = {0x00, 0x01};
        static constexpr uint8_t downloadFile[2] = {0x00, 0x26};
        // The acknowledgement has its own id, 0x27, and does not reuse the 0x26 of downloadFile.
        static constexpr uint8_t downloadFileAck[2] = {0x00, 0x27};
    };
    // Where a setter and a getter share a name, the getter's id is the setter's plus one: setMode
    // is 0x10 and getMode 0x11, setIsoParameter 0x2A and getIsoParameter 0x2B.
    class Camera {
    public:
        static constexpr uint8_t takePhoto[2] = {0x02, 0x01};
        static constexpr uint8_t takeVideo[2] = {0x02, 0x02};
        static constexpr uint8_t setMode[2] = {0x02, 0x10};
        static constexpr uint8_t getMode[2] = {0x02, 0x11};
        static constexpr uint8_t setExposureMode[2] = {0x02, 0x1E};
        static constexpr uint8_t getExposureMode[2] = {0x02, 0x1F};
        static constexpr uint8_t setMeteringMode[2] = {0x02, 0x22};
        static constexpr uint8_t getMeteringMode[2] = {0x02, 0x23};
        static constexpr uint8_t setFocusMode[2] = {0x02, 0x24};
        static constexpr uint8_t getFocusMode[2] = {0x02, 0x25};
        static constexpr uint8_t setApertureSize[2] = {0x02, 0x26};
        static constexpr uint8_t getApertureSize[2] = {0x02, 0x27};
        static constexpr uint8_t setShutterSpeed[2] = {0x02, 0x28};
        static constexpr uint8_t getShutterSpeed[2] = {0x02, 0x29};
        static constexpr uint8_t setIsoParameter[2] = {0x02, 0x2A};
        static constexpr uint8_t getIsoParameter[2] = {0x02, 0x2B};
        static constexpr uint8_t setEvParameter[2] = {0x02, 0x2E};
        static constexpr uint8_t getEvParameter[2] = {0x02, 0x2F};
        static constexpr uint8_t setSpotFocusAera[2] = {0x02, 0x30};
        static constexpr uint8_t getSpotFocusAera[2] = {0x02, 0x31};
        static constexpr uint8_t setCommonZoomPara[2] = {0x02, 0x34};
        static constexpr uint8_t getCommonZoomPara[2] = {0x02, 0x35};
        static constexpr uint8_t setTimeLapsePara[2] = {0x02, 0x4A};
        static constexpr uint8_t setShotMode[2] = {0x02, 0x6A};
        static constexpr uint8_t getShotMode[2] = {0x02, 0x6B};
        // Same bytes as controlOptizoom below, so a receive entry for one name also matches the
        // other.
        static constexpr uint8_t setZoomParameter[2] = {0x02, 0xB8};
        static constexpr uint8_t controlOptizoom[2] = {0x02, 0xB8};
        // The focus parameter and point zoom names share 0xC4 for set and 0xC5 for get. Changing
        // one name without its twin would split them into two commands.
        static constexpr uint8_t setFocusParameter[2] = {0x02, 0xC4};
        static constexpr uint8_t setPointZoomMode[2] = {0x02, 0xC4};
        static constexpr uint8_t getFocusParameter[2] = {0x02, 0xC5};
        static constexpr uint8_t getPointZoomMode[2] = {0x02, 0xC5};
        static constexpr uint8_t pointZoomCtrl[2] = {0x02, 0xC6};
        static constexpr uint8_t setModeProfile[2] = {0x02, 0xE1};
    };
    class fc {
    public:
        static constexpr uint8_t usbFlightMode[2] = {0x03, 0x1B};
        // battery.cpp puts both bytes into its receive table items, so a change here changes which
        // push reaches the battery record.
        static constexpr uint8_t batteryInfo[2] = {0x03, 0x51};
    };
    // Set 0x04 in this class; the gimbal pairs of OpenProtocolCMD are in set 0x01, under Control.
    class Gimbal {
    public:
        static constexpr uint8_t rotateAngle[2] = {0x04, 0x0A};
        static constexpr uint8_t resetAngle[2] = {0x04, 0x4C};
    };
    class BatteryCmd {
    public:
        // The pair is the same for both batteries: KROBattery picks the battery by the receiver id
        // and the index byte of the request.
        static constexpr uint8_t getBatteryDynamicInfo[2] = {0x0D, 0x02};
    };
    class HMS {
    public:
        static constexpr uint8_t hmsStatus[2] = {0x21, 0x05};
        static constexpr uint8_t hmsPushData[2] = {0x21, 0x06};
    };
    // A set of its own, 0x22, apart from the waypoint pairs in Mission, which use 0x03. The ids
    // have gaps, such as 0x03 to 0x05, 0x09 to 0x0D and 0x1E to 0x27, so do not derive one from
    // its place in the list.
    class waypointV2 {
    public:
        static constexpr uint8_t waypointInitV2[2] = {0x22, 0x01};
        static constexpr uint8_t waypointUploadV2[2] = {0x22, 0x02};
        // One pair names both start and stop, so the pair does not say which is meant; the same
        // goes for waypointResumePauseV2.
        static constexpr uint8_t waypointStartStopV2[2] = {0x22, 0x03};
        static constexpr uint8_t waypointSetGlobVelocityV2[2] = {0x22, 0x05};
        static constexpr uint8_t waypointGetGlobVelocityV2[2] = {0x22, 0x06};
        static constexpr uint8_t waypointResumePauseV2[2] = {0x22, 0x07};
        static constexpr uint8_t waypointDownloadInitV2[2] = {0x22, 0x08};
        static constexpr uint8_t waypointDownloadPtV2[2] = {0x22, 0x09};
        static constexpr uint8_t waypointGetMaxPtNumV2[2] = {0x22, 0x0D};
        static constexpr uint8_t waypointGetWayptIdxInListV2[2] = {0x22, 0x0E};
        static constexpr uint8_t waypointBreakRestoreV2[2] = {0x22, 0x17};
        static constexpr uint8_t waypointUploadActionV2[2] = {0x22, 0x18};
        static constexpr uint8_t waypointDownloadActionV2[2] = {0x22, 0x19};
        static constexpr uint8_t waypointGetRemainSpaceV2[2] = {0x22, 0x1A};
        static constexpr uint8_t waypointGetStatePushDataV2[2] = {0x22, 0x1B};
        static constexpr uint8_t waypointGetEventPushDataV2[2] = {0x22, 0x1C};
        static constexpr uint8_t waypointGetInfoV2[2] = {0x22, 0x1D};
        static constexpr uint8_t waypointGetMinMaxActionIDV2[2] = {0x22, 0x1E};
        static constexpr uint8_t waypointGetBreakInfoV2[2] = {0x22, 0x27};
    };
    class BREM {
    public:
        static constexpr uint8_t IDVerification[2] = {0x3C, 0x37};
        static constexpr uint8_t uploadPolicyFile[2] = {0x3C, 0x40};
    };
    class SDK {
    public:
        static constexpr uint8_t obtainDownloadRight[2] = {0x49, 0x20};
    };
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_COMMAND_SET_H
