/*
 * Flies a small polygon mission from the current position and reports its progress.
 * runWaypointV2Mission drives the sequence: it subscribes to the position, builds and initialises
 * the mission, uploads it, reads it back, uploads the actions, then starts, pauses and resumes it.
 * Most steps are thin wrappers that log the outcome of one mission operator call and pass its code
 * back. Meanwhile the two static handlers receive state and event pushes independently of that
 * sequence. The order matters, because the waypoints come from the subscribed position and the
 * actions are generated during initialisation.
 */
#include "samples/waypoint_v2_sample.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "link/log.h"
#include "link/platform.h"
#include "link/platform_tables.h"
#include "vehicle/ack.h"
#include "vehicle/data_subscription.h"
#include "vehicle/telemetry_topics.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Radius in metres, used to turn metre offsets into radians: one metre north is about 1.57e-7 rad.
constexpr double kEarthRadius = 6378137.0;
constexpr double kPi = 3.14159265358979323846;
// Set-up and teardown must name the same package, so both take the index from here.
constexpr int kPackage = 0;

// The state handler prints one burst a second.
uint32_t s_curPrintTimeMs = 0;
// These sit at file scope because the handler is static, so all sample objects share one print
// interval.
uint32_t s_prePrintTimeMs = 0;

void sleepMs(uint32_t ms) { Platform::instance().taskSleepMs(ms); }

// The log formats use %lX, which needs an unsigned long. Only the low 32 bits are shown, so -1
// prints as FFFFFFFF.
unsigned long low32(ErrorCode::ErrorCodeType code) { return static_cast<unsigned long>(code & 0xFFFFFFFF); }

}  // namespace

// A null vehicle or mission operator leaves the handlers unregistered but still gives a usable
// object; runWaypointV2Mission then returns InstInitParamInvalid.
WaypointV2MissionSample::WaypointV2MissionSample(Vehicle *vehiclePtr) : vehiclePtr(vehiclePtr) {
    if (vehiclePtr == nullptr || vehiclePtr->waypointV2Mission == nullptr) {
        return;
    }
    // The handlers are static and use no member of the sample, so they receive the operator
    // through userData instead of a sample pointer.
    vehiclePtr->waypointV2Mission->RegisterMissionEventCallback(vehiclePtr->waypointV2Mission, updateMissionEvent);
    vehiclePtr->waypointV2Mission->RegisterMissionStateCallback(vehiclePtr->waypointV2Mission, updateMissionState);
}

WaypointV2MissionSample::~WaypointV2MissionSample() {}

// Copies the push, stores its state in the operator that userData points to, and then logs it at
// most once a second. A wrong userData type would break the cast below, since nothing checks it.
E_UlkaStat WaypointV2MissionSample::updateMissionState(T_CmdHandle *, const T_CmdInfo *cmdInfo,
                                                       const uint8_t *cmdData, void *userData) {
    if (cmdInfo == nullptr) {
        return static_cast<E_UlkaStat>(1);
    }
    if (userData == nullptr) {
        ULKA_ERROR("cmdInfo is a null value");
        return ULKA_STAT_OK;
    }
    // A short push is not read past its end.
    if (cmdData == nullptr || cmdInfo->dataLen < sizeof(MissionStatePushAck)) {
        ULKA_ERROR("Mission state push of %u bytes is too short.", static_cast<unsigned>(cmdInfo->dataLen));
        return ULKA_STAT_OK;
    }
    MissionStatePushAck push;
    // The byte buffer carries no alignment promise for the struct, so it is copied instead of
    // being read through a cast pointer. The length check above keeps this copy inside the buffer.
    std::memcpy(&push, cmdData, sizeof push);
    auto *missionOperator = static_cast<WaypointV2MissionOperator *>(userData);
    // The state is stored before the print limit is tested, so pushes that are not printed still
    // update the operator.
    missionOperator->setCurrentState(static_cast<KROWaypointV2MissionState>(push.data.state));

    UlkaOsal_GetTimeMs(&s_curPrintTimeMs);
    // Unsigned subtraction survives a wrap of the millisecond counter: from 4294967000 to 704 the
    // difference is exactly 1000, so the burst is printed.
    if (s_curPrintTimeMs - s_prePrintTimeMs < 1000) {
        return ULKA_STAT_OK;
    }
    s_prePrintTimeMs = s_curPrintTimeMs;
    ULKA_STATUS("missionStatePushAck->commonDataVersion:%d", push.commonDataVersion);
    ULKA_STATUS("missionStatePushAck->commonDataLen:%d", push.commonDataLen);
    ULKA_STATUS("missionStatePushAck->data.state:0x%x", static_cast<unsigned>(push.data.state));
    ULKA_STATUS("missionStatePushAck->data.curWaypointIndex:%d", push.data.curWaypointIndex);
    ULKA_STATUS("missionStatePushAck->data.velocity:%d", push.data.velocity);
    return ULKA_STAT_OK;
}

// Logs each valid event without a rate limit. It needs a non-null userData although it does not
// read it, and unlike the state handler it changes nothing in the operator.
E_UlkaStat WaypointV2MissionSample::updateMissionEvent(T_CmdHandle *, const T_CmdInfo *cmdInfo,
                                                       const uint8_t *cmdData, void *userData) {
    if (cmdInfo == nullptr || userData == nullptr) {
        return ULKA_STAT_SYS_ERR;
    }
    if (cmdData == nullptr || cmdInfo->dataLen < sizeof(MissionEventPushAck)) {
        ULKA_ERROR("Mission event push of %u bytes is too short.", static_cast<unsigned>(cmdInfo->dataLen));
        return ULKA_STAT_OK;
    }
    MissionEventPushAck push;
    std::memcpy(&push, cmdData, sizeof push);
    ULKA_STATUS("MissionEventPushAck->event ID :0x%x", push.event);
    // The event ID decides which member of data is read. Other IDs leave only the ID line above in
    // the log.
    switch (push.event) {
    case 0x01: ULKA_STATUS("interruptReason:0x%x", push.data.interruptReason); break;
    case 0x02: ULKA_STATUS("recoverProcess:0x%x", push.data.recoverProcess); break;
    case 0x03: ULKA_STATUS("finishReason:0x%x", push.data.finishReason); break;
    case 0x10: ULKA_STATUS("current waypointIndex:%d", push.data.waypointIndex); break;
    case 0x11: ULKA_STATUS("currentMissionExecNum:%d", push.data.MissionExecEvent.currentMissionExecNum); break;
    default: break;
    }
    return ULKA_STAT_OK;
}

// Prepares the position that generatePolygonWaypoints reads, so it must succeed before the mission
// is built. Verification comes first, then package set-up, then the start. The result is true only
// when the start was acknowledged.
bool WaypointV2MissionSample::setUpSubscription(int timeout) {
    if (vehiclePtr == nullptr || vehiclePtr->subscribe == nullptr) {
        return false;
    }
    ACK::ErrorCode ack = vehiclePtr->subscribe->verify(timeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, __func__);
        return false;
    }
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_GPS_FUSED};
    if (!vehiclePtr->subscribe->initPackageFromTopicList(kPackage, 1, topics, false, 1)) {
        return false;
    }
    sleepMs(5);
    ack = vehiclePtr->subscribe->startPackage(kPackage, timeout);
    sleepMs(5);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        return true;
    }
    ACK::getErrorCodeMessage(ack, __func__);
    // The package exists by now, so it is removed to leave the index free for another attempt. A
    // failed removal is logged, but the caller sees false either way.
    ACK::ErrorCode removed = vehiclePtr->subscribe->removePackage(kPackage, timeout);
    if (ACK::getError(removed) != ACK::SUCCESS) {
        ULKA_STATUS("Error unsubscribing; please restart the drone/FC to get back to a clean state.");
    }
    return false;
}

bool WaypointV2MissionSample::teardownSubscription(const int pkgIndex, int timeout) {
    if (vehiclePtr == nullptr || vehiclePtr->subscribe == nullptr) {
        return false;
    }
    ACK::ErrorCode ack = vehiclePtr->subscribe->removePackage(pkgIndex, timeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ULKA_STATUS("Error unsubscribing; please restart the drone/FC to get back to a clean state.");
        return false;
    }
    return true;
}

// Fills the fields that all waypoints share. Latitude, longitude and relativeHeight are left
// alone, so the caller must set them for each waypoint.
void WaypointV2MissionSample::setWaypointV2Defaults(WaypointV2 &waypointV2) {
    waypointV2.waypointType = KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop;
    waypointV2.headingMode = KROWaypointV2HeadingModeAuto;
    waypointV2.config.useLocalCruiseVel = 0;
    waypointV2.config.useLocalMaxVel = 0;
    waypointV2.dampingDistance = 40;
    waypointV2.heading = 0;
    waypointV2.turnMode = KROWaypointV2TurnModeClockwise;
    waypointV2.pointOfInterest.positionX = 0;
    waypointV2.pointOfInterest.positionY = 0;
    waypointV2.pointOfInterest.positionZ = 0;
    waypointV2.maxFlightSpeed = 9;
    waypointV2.autoFlightSpeed = 2;
}

// Builds a closed route: the current position, the polygon's corners around it, and the current
// position again. It dereferences the subscription unchecked, so the caller must have verified the
// pointers. The result has polygonNum + 2 entries; with polygonNum 0 the loop is skipped and only
// the two centre points remain.
std::vector<WaypointV2> WaypointV2MissionSample::generatePolygonWaypoints(float32_t radius, uint16_t polygonNum) {
    const Telemetry::GPSFused position = vehiclePtr->subscribe->getValue<Telemetry::TOPIC_GPS_FUSED>();
    std::vector<WaypointV2> waypoints;
    WaypointV2 start{};
    setWaypointV2Defaults(start);
    start.longitude = position.longitude;
    start.latitude = position.latitude;
    start.relativeHeight = 15;
    waypoints.push_back(start);
    for (int i = 0; i < polygonNum; ++i) {
        // The corners are evenly spaced, starting due north. With radius 6 and 6 corners, i = 1
        // gives 60 degrees, so x is 3 m north and y about 5.2 m east.
        const double angle = i * 2 * kPi / polygonNum;
        const double x = radius * std::cos(angle);
        const double y = radius * std::sin(angle);
        WaypointV2 wp{};
        setWaypointV2Defaults(wp);
        // Dividing metres by the radius gives radians, so the start position has to be in radians
        // as well. For x = 6 the latitude grows by about 9.4e-7.
        wp.latitude = x / kEarthRadius + start.latitude;
        // Circles of latitude shrink towards the poles, so the same distance east spans more
        // longitude. At 60 degrees the cosine is 0.5 and the offset doubles; at a pole the divisor
        // approaches zero.
        wp.longitude = y / (kEarthRadius * std::cos(start.latitude)) + start.longitude;
        wp.relativeHeight = start.relativeHeight;
        waypoints.push_back(wp);
    }
    waypoints.push_back(start);
    return waypoints;
}

// Makes one take-photo action per waypoint, counting from waypoint 0, with the action's ID equal
// to the waypoint's index. Keep actionNum within the number of waypoints, or actions will name
// waypoints that the mission lacks.
std::vector<KROWaypointV2Action> WaypointV2MissionSample::generateWaypointActions(uint16_t actionNum) {
    std::vector<KROWaypointV2Action> out;
    for (uint16_t i = 0; i < actionNum; ++i) {
        KROWaypointV2SampleReachPointTriggerParam reach;
        reach.waypointIndex = i;
        reach.terminateNum = 0;
        KROWaypointV2Trigger trigger(KROWaypointV2ActionTriggerTypeSampleReachPoint, &reach);
        KROWaypointV2CameraActuatorParam camera(KROWaypointV2ActionActuatorCameraOperationTypeTakePhoto, nullptr);
        KROWaypointV2Actuator actuator(KROWaypointV2ActionActuatorTypeCamera, 0, &camera);
        out.push_back(KROWaypointV2Action(i, trigger, actuator));
    }
    return out;
}

// Builds both the mission and the actions, but sends only the mission settings; the actions wait
// in the member until uploadWapointActions. It needs a running position subscription and a
// non-null mission operator.
ErrorCode::ErrorCodeType WaypointV2MissionSample::initMissionSetting(int timeout) {
    // Without a seed, rand would yield the same missionID in each run of the program.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Five actions cover waypoints 0 to 4 of the eight built below.
    actions = generateWaypointActions(5);

    WayPointV2InitSettings settings;
    settings.missionID = static_cast<uint32_t>(std::rand());
    settings.repeatTimes = 1;
    settings.finishedAction = KROWaypointV2MissionFinishedGoHome;
    settings.maxFlightSpeed = 10;
    settings.autoFlightSpeed = 2;
    settings.exitMissionOnRCSignalLost = 1;
    settings.gotoFirstWaypointMode = KROWaypointV2MissionGotoFirstWaypointModePointToPoint;
    settings.mission = generatePolygonWaypoints(6, 6);
    // Taken from the finished list so that length and content agree: six corners plus the start at
    // both ends make 8.
    settings.missTotalLen = static_cast<uint16_t>(settings.mission.size());

    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->init(&settings, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Init mission setting ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Init mission setting successfully!");
    }
    return ret;
}

// Takes no mission argument: the operator uploads what it was given by init, so initMissionSetting
// has to come first.
ErrorCode::ErrorCodeType WaypointV2MissionSample::uploadWaypointMission(int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->uploadMission(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Upload waypoint v2 mission ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Upload waypoint v2 mission successfully!");
    }
    return ret;
}

// The waypoints read back go into the caller's vector, while the return code alone tells whether
// the download worked.
ErrorCode::ErrorCodeType WaypointV2MissionSample::downloadWaypointMission(std::vector<WaypointV2> &mission,
                                                                          int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->downloadMission(mission, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Download waypoint v2 mission ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Download waypoint v2 mission successfully!");
    }
    return ret;
}

// Sends the list that initMissionSetting stored in the member, so that call must come before this
// one.
ErrorCode::ErrorCodeType WaypointV2MissionSample::uploadWapointActions(int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->uploadAction(actions, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Upload waypoint v2 actions ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Upload waypoint v2 actions successfully!");
    }
    return ret;
}

ErrorCode::ErrorCodeType WaypointV2MissionSample::startWaypointMission(int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->start(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Start waypoint v2 mission ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Start waypoint v2 mission successfully!");
    }
    return ret;
}

// Unlike the other mission commands here, this one logs nothing and leaves the code to the caller.
ErrorCode::ErrorCodeType WaypointV2MissionSample::stopWaypointMission(int timeout) {
    return vehiclePtr->waypointV2Mission->stop(timeout);
}

ErrorCode::ErrorCodeType WaypointV2MissionSample::pauseWaypointMission(int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->pause(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Pause waypoint v2 mission ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Pause waypoint v2 mission successfully!");
        // The wait is part of a successful pause; a failed one returns at once.
        // runWaypointV2Mission adds its own 5 s, so the mission stays paused for about 10 s.
        sleepMs(5000);
    }
    return ret;
}

ErrorCode::ErrorCodeType WaypointV2MissionSample::resumeWaypointMission(int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->resume(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Resume Waypoint v2 mission ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
    } else {
        ULKA_STATUS("Resume Waypoint v2 mission successfully!");
    }
    return ret;
}

// The value is printed only after a successful read, so the initial 0 never shows up as a speed.
void WaypointV2MissionSample::getGlobalCruiseSpeed(int timeout) {
    GlobalCruiseSpeed cruiseSpeed = 0;
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->getGlobalCruiseSpeed(cruiseSpeed, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Get glogal cruise speed failed ErrorCode:0x%lX", low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
        return;
    }
    ULKA_STATUS("Current cruise speed is: %f m/s", cruiseSpeed);
}

void WaypointV2MissionSample::setGlobalCruiseSpeed(const GlobalCruiseSpeed &cruiseSpeed, int timeout) {
    ErrorCode::ErrorCodeType ret = vehiclePtr->waypointV2Mission->setGlobalCruiseSpeed(cruiseSpeed, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Set glogal cruise speed %f m/s failed ErrorCode:0x%lX", cruiseSpeed, low32(ret));
        ErrorCode::printErrorCodeMsg(ret);
        return;
    }
    // This prints the requested value, not one read back; getGlobalCruiseSpeed asks the aircraft.
    ULKA_STATUS("Current cruise speed is: %f m/s", cruiseSpeed);
}

// Runs the whole mission and blocks the calling thread meanwhile; the fixed waits alone add up to
// 87 s on the full path. The pointer checks here cover the wrappers below, which dereference the
// mission operator without testing it.
ErrorCode::ErrorCodeType WaypointV2MissionSample::runWaypointV2Mission() {
    if (vehiclePtr == nullptr || vehiclePtr->waypointV2Mission == nullptr || vehiclePtr->subscribe == nullptr) {
        return ErrorCode::SysCommonErr::InstInitParamInvalid;
    }
    if (!vehiclePtr->isKX09()) {
        ULKA_STATUS("This sample only supports KX09!");
        // Skipping an unsupported aircraft counts as success, so the caller cannot tell it from a
        // completed mission by the code.
        return ErrorCode::SysCommonErr::Success;
    }
    const int timeout = 1;
    if (!setUpSubscription(timeout)) {
        ULKA_ERROR("Failed to set up subscription!");
        // This returns directly instead of through abandon, because setUpSubscription has already
        // tried to remove a package that failed to start.
        return -1;
    }
    ULKA_STATUS("Set up subscription successfully!");

    // A step that fails leaves nothing behind: the package goes, and a started mission stops.
    bool started = false;
    // The capture is by reference, so the lambda sees the value of started at the time of the
    // call. It returns the code of the failed step; the results of the stop and the teardown do
    // not replace it.
    auto abandon = [&](ErrorCode::ErrorCodeType ret) {
        if (started) {
            stopWaypointMission(timeout);
        }
        teardownSubscription(kPackage, timeout);
        return ret;
    };

    sleepMs(1000);
    ErrorCode::ErrorCodeType ret = initMissionSetting(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    sleepMs(1000);
    ret = uploadWaypointMission(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    sleepMs(1000);
    {
        // The block frees the downloaded list as soon as its code is known, since nothing later
        // uses the waypoints.
        std::vector<WaypointV2> mission;
        ret = downloadWaypointMission(mission, timeout);
    }
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    sleepMs(1000);
    ret = uploadWapointActions(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    sleepMs(1000);
    ret = startWaypointMission(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    // Set only after an acknowledged start, so earlier failures remove the package without sending
    // a stop.
    started = true;

    sleepMs(20000);
    // Both speed calls return void and only log their failures, so neither can end the run.
    setGlobalCruiseSpeed(1.5f, timeout);
    sleepMs(1000);
    getGlobalCruiseSpeed(timeout);
    sleepMs(1000);
    ret = pauseWaypointMission(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    sleepMs(5000);
    ret = resumeWaypointMission(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        return abandon(ret);
    }
    // Leaves the mission time to fly on after the resume. The steps after this wait only remove
    // the package and send no stop.
    sleepMs(50000);
    if (!teardownSubscription(kPackage, timeout)) {
        std::fputs("Failed to tear down Subscription!\n", stdout);
        std::fflush(stdout);
        // The mission steps have all succeeded here, so this code reports a package that could not
        // be removed.
        return ErrorCode::SysCommonErr::UndefinedError;
    }
    return ErrorCode::SysCommonErr::Success;
}

}  // namespace ULKA
}  // namespace KRO
