// MissionManager: creates and owns the older waypoint and hotpoint missions and offers the
// default reply handler every non-blocking mission operation falls back to. Each init makes a
// new mission and makes it current; earlier ones stay reachable with getWaypt and getHotpt.
#ifndef ULKA_FLIGHT_MISSION_MANAGER_H
#define ULKA_FLIGHT_MISSION_MANAGER_H

#include <atomic>
#include <vector>

#include "flight/hotpoint_mission.h"
#include "flight/mission_base.h"
#include "flight/waypoint_mission.h"
#include "vehicle/ack.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

// A pointer set on one thread and read on another (the reply handlers run on the link's receive
// task): a reader that sees the new value sees the object it points to whole.
template <typename T>
class PublishedPtr {
public:
    PublishedPtr(T *p = nullptr) : p_(p) {}
    PublishedPtr(const PublishedPtr &) = delete;
    PublishedPtr &operator=(const PublishedPtr &) = delete;
    PublishedPtr &operator=(T *p) {
        p_.store(p, std::memory_order_release);
        return *this;
    }
    operator T *() const { return p_.load(std::memory_order_acquire); }
    T *operator->() const { return p_.load(std::memory_order_acquire); }

private:
    std::atomic<T *> p_;
};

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
    // The current waypoint mission, which the default reply handlers update.
    PublishedPtr<WaypointMission> wpMission;
    HotpointMission *hpMission;
    std::vector<WaypointMission *> wpMissionVector;
    std::vector<HotpointMission *> hpMissionVector;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_MISSION_MANAGER_H
