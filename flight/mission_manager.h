// MissionManager: creates and owns the older waypoint and hotpoint missions and offers the
// default reply handler every non-blocking mission operation falls back to. Each init makes a
// new mission and makes it current; earlier ones stay reachable with getWaypt and getHotpt.
#ifndef ULKA_FLIGHT_MISSION_MANAGER_H
#define ULKA_FLIGHT_MISSION_MANAGER_H

#include <vector>

#include "flight/hotpoint_mission.h"
#include "flight/mission_base.h"
#include "flight/waypoint_mission.h"
#include "vehicle/ack.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class MissionManager {
public:
    explicit MissionManager(Vehicle *vehiclePtr);
    ~MissionManager();
    MissionManager(const MissionManager &) = delete;
    MissionManager &operator=(const MissionManager &) = delete;

    ACK::ErrorCode init(KRO_MISSION_TYPE type, int timeout, UserData missionData);
    void init(KRO_MISSION_TYPE type, VehicleCallBack callback = nullptr, UserData missionData = nullptr);

    ACK::ErrorCode initWayptMission(int timeout, UserData wayptData);
    void initWayptMission(VehicleCallBack callback = nullptr, UserData wayptData = nullptr);
    // Nothing is sent: the mission is set up from hotptData (or the defaults).
    ACK::ErrorCode initHotptMission(int timeout, UserData hotptData);
    // Does nothing at all: nothing would be sent, and no callback could be reported.
    void initHotptMission(VehicleCallBack callback = nullptr, UserData wayptData = nullptr);

    static void missionCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);

    WaypointMission *getWaypt(int index);
    HotpointMission *getHotpt(int index);
    void printInfo();

    Vehicle *vehicle;
    WaypointMission *wpMission;
    HotpointMission *hpMission;
    std::vector<WaypointMission *> wpMissionVector;
    std::vector<HotpointMission *> hpMissionVector;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_MISSION_MANAGER_H
