/*
 * Creates waypoint and hotpoint missions, owns them until it is destroyed, and supplies the
 * default reply handler for mission commands sent without a callback. Each successful creation
 * appends to the vector of its kind and becomes the current mission in wpMission or hpMission;
 * earlier ones stay reachable by index. Waypoint settings are passed on to the mission's own init,
 * while hotpoint settings are only stored locally until that mission is started.
 */
#include "flight/mission_manager.h"

#include <new>

#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/error_code.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Wraps a locally decided code in the mission command set, so that callers can interpret it like
// an aircraft reply. The command id stays zero.
ACK::ErrorCode missionCode(uint8_t code) {
    ACK::ErrorCode ack{};
    ack.info.cmd_set = OpenProtocolCMD::CMDSet::mission;
    ack.data = code;
    return ack;
}

// Only satisfies the signature: initHotptMission ignores its timeout because it waits for nothing.
constexpr int kTimeoutOfCallbackHotpoint = 10;
// The longest reply the default handler takes, as the aircraft counts an ACK::ErrorCode.
constexpr int kCodeReplyMax = 17;

}  // namespace

MissionManager::MissionManager(Vehicle *vehiclePtr) : vehicle(vehiclePtr), wpMission(nullptr), hpMission(nullptr) {}

MissionManager::~MissionManager() {
    // wpMission and hpMission point at entries of these vectors, so they are not deleted
    // separately. Pointers handed out by getWaypt and getHotpt end here too.
    for (WaypointMission *m : wpMissionVector) delete m;
    for (HotpointMission *m : hpMissionVector) delete m;
}

// missionData is untyped and must match type: WayPointInitSettings for WAYPOINT, HotPointSettings
// for HOTPOINT. A mismatch cannot be detected here.
ACK::ErrorCode MissionManager::init(KRO_MISSION_TYPE type, int timeout, UserData missionData) {
    if (type == WAYPOINT) return initWayptMission(timeout, missionData);
    if (type == HOTPOINT) return initHotptMission(timeout, missionData);
    ULKA_ERROR("Cannot recognize the mission type provided\n");
    return missionCode(ErrorCode::MissionACK::Common::INVALID_COMMAND);
}

void MissionManager::init(KRO_MISSION_TYPE type, VehicleCallBack callback, UserData missionData) {
    if (type == WAYPOINT) {
        initWayptMission(callback, missionData);
    } else if (type == HOTPOINT) {
        // Uses the int overload, since preparing a hotpoint mission is finished on return; the
        // callback is not called for this type.
        initHotptMission(kTimeoutOfCallbackHotpoint, missionData);
    } else {
        ULKA_ERROR("Cannot recognize the mission type provided\n");
    }
}

ACK::ErrorCode MissionManager::initWayptMission(int timeout, UserData wayptData) {
    auto *mission = new (std::nothrow) WaypointMission(vehicle);
    if (mission == nullptr) return missionCode(ErrorCode::MissionACK::Common::UNKNOWN_ERROR);
    // Registered before init runs, so a mission whose init fails still takes an index and becomes
    // the current one.
    wpMissionVector.push_back(mission);
    wpMission = mission;
    return mission->init(static_cast<WayPointInitSettings *>(wayptData), timeout);
}

// wayptData comes back as the callback's user data, so it must stay valid until the callback has
// run.
void MissionManager::initWayptMission(VehicleCallBack callback, UserData wayptData) {
    auto *mission = new (std::nothrow) WaypointMission(vehicle);
    if (mission == nullptr) return;
    wpMissionVector.push_back(mission);
    wpMission = mission;
    // The settings pointer is also the callback's user data.
    mission->init(static_cast<WayPointInitSettings *>(wayptData), callback, wayptData);
}

ACK::ErrorCode MissionManager::initHotptMission(int timeout, UserData hotptData) {
    (void)timeout;
    auto *mission = new (std::nothrow) HotpointMission(vehicle);
    if (mission == nullptr) return missionCode(ErrorCode::MissionACK::Common::UNKNOWN_ERROR);
    hpMissionVector.push_back(mission);
    hpMission = mission;
    // Given settings count as a centre, so the mission can be started at once. With null it gets
    // the defaults and start is refused until setHotPoint or setData is called.
    if (hotptData != nullptr) {
        mission->setData(static_cast<HotPointSettings *>(hotptData));
    } else {
        mission->initData();
    }
    return missionCode(ErrorCode::MissionACK::Common::SUCCESS);
}

void MissionManager::initHotptMission(VehicleCallBack callback, UserData wayptData) {
    (void)callback;
    (void)wayptData;
}

// Only logs, and a successful reply leaves no trace. A reply of 1 to 17 data bytes is judged by
// its code alone, so hotpoint start's five bytes pass; 18 or more are reported as an exception
// without reading the code.
void MissionManager::missionCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)vehiclePtr;
    (void)userData;
    const int dataLen = static_cast<int>(recvFrame.recvInfo.len) - ACK::ENTRY_LENGTH_BASE;
    if (dataLen <= kCodeReplyMax) {
        ACK::ErrorCode ack{};
        ack.info = recvFrame.recvInfo;
        // No byte at all is no answer; its zero would read as success.
        ack.data = dataLen >= 1 ? recvFrame.recvData.missionACK : ErrorCode::CommonACK::NO_RESPONSE_ERROR;
        if (ACK::getError(ack)) ACK::getErrorCodeMessage(ack, "missionCallback");
    } else {
        ULKA_ERROR("ACK is exception,sequence %d\n", recvFrame.recvInfo.seqNumber);
    }
}

// Indexes count creation order within one kind: after waypoint, hotpoint, waypoint, the second
// waypoint mission is 1. The manager keeps ownership of what it returns.
WaypointMission *MissionManager::getWaypt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= wpMissionVector.size()) {
        ULKA_ERROR("The waypt index does not exist in Mission Manager\n");
        return nullptr;
    }
    return wpMissionVector[static_cast<size_t>(index)];
}

// Numbered separately from the waypoint missions, so the first hotpoint mission is 0 however many
// waypoint missions exist.
HotpointMission *MissionManager::getHotpt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= hpMissionVector.size()) {
        ULKA_ERROR("The hotpt index does not exist in Mission Manager\n");
        return nullptr;
    }
    return hpMissionVector[static_cast<size_t>(index)];
}

void MissionManager::printInfo() {
    ULKA_STATUS("Mission Manager status: \n");
    ULKA_STATUS("There are %d waypt missions and %d hotpoint missions\n", static_cast<int>(wpMissionVector.size()),
                static_cast<int>(hpMissionVector.size()));
}

}  // namespace ULKA
}  // namespace KRO
