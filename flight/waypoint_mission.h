// WaypointMission: the flight controller's own waypoint mission over the serial link
// (command set 0x03). It keeps the mission settings and an array of waypoint records, uploads
// them one by one, reads them back, reads and sets the idle velocity, and forwards the
// waypoint push {0x02, 0x04} to a registered callback.
//
// Non-blocking forms report on the link's receive task; a null callback selects the default
// handler, which logs failures and updates the manager's current mission. Blocking forms
// return the reply (the no-response code after a time-out).
#ifndef ULKA_FLIGHT_WAYPOINT_MISSION_H
#define ULKA_FLIGHT_WAYPOINT_MISSION_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "flight/mission_base.h"
#include "vehicle/ack.h"
#include "vehicle/reply_types.h"
#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class WaypointMission : public MissionBase {
public:
    explicit WaypointMission(Vehicle *vehicle = nullptr);
    // Frees the waypoint array and unbinds the waypoint push when this mission holds it.
    ~WaypointMission() override;
    WaypointMission(const WaypointMission &) = delete;
    WaypointMission &operator=(const WaypointMission &) = delete;

    void init(WayPointInitSettings *Info = nullptr, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode init(WayPointInitSettings *Info, int timeout);

    void start(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode start(int timeout) override;
    void stop(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode stop(int timeout) override;
    void pause(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode pause(int timeout) override;
    void resume(VehicleCallBack callback = nullptr, UserData userData = nullptr) override;
    ACK::ErrorCode resume(int timeout) override;

    ACK::WayPointInit getWaypointSettings(int timer);
    void getWaypointSettings(VehicleCallBack callback, UserData userData);
    ACK::WayPointIndex getIndex(uint8_t index, int timer);
    void getIndex(uint8_t index, VehicleCallBack callback, UserData userData);

    // Stores the record at its own index and sends it; a position at or beyond the number of
    // waypoints is refused (false; the blocking form logs "Range error").
    bool uploadIndexData(WayPointSettings *data, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::WayPointIndex uploadIndexData(WayPointSettings *data, int timeout);

    void readIdleVelocity(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    // The velocity the reply carries is also stored in the settings.
    ACK::ErrorCode readIdleVelocity(int timeout);
    void updateIdleVelocity(float32_t meterPreSecond, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    // The result carries the velocity the reply reports.
    ACK::WayPointVelocity updateIdleVelocity(float32_t meterPreSecond, int timeout);

    void setInfo(const WayPointInitSettings &value);
    // Positions run from 0 to the number of waypoints less 1; any other is refused.
    bool setIndex(WayPointSettings *value, size_t pos);
    WayPointInitSettings getInfo() const;
    // A copy of the stored record at pos; false when nothing is stored there.
    bool getStoredIndex(size_t pos, WayPointSettings &value) const;

    void setWaypointEventCallback(VehicleCallBack callback, UserData userData);
    void setWaypointCallback(VehicleCallBack callback, UserData userData);

    static void getWaypointSettingsCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);
    static void getIndexCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);
    static void idleVelocityCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);
    static void uploadIndexDataCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);

    const double RAD_2_DEGREE;

private:
    void sendOrDefault(const uint8_t *cmd, void *data, size_t len, int tryMs, int retries, VehicleCallBack callback,
                       VehicleCallBack fallback, UserData userData);
    // timeout units of unitMs a try.
    ACK::ErrorCode sendBlocking(const uint8_t *cmd, void *data, size_t len, int timeout, int unitMs, int retries);

    bool storeIndexLocked(const WayPointSettings &value, size_t pos);
    WayPointInitSettings infoCopy() const;

    // Guards info and the waypoint array: the default handlers write them on the receive task
    // while the caller uses them, and a growing array moves.
    mutable std::mutex dataLock;
    VehicleCallBackHandler wayPointEventCallback;
    VehicleCallBackHandler wayPointCallback;
    WayPointInitSettings info;
    WayPointSettings *index;
    size_t indexCapacity;  // records the array holds
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_WAYPOINT_MISSION_H
