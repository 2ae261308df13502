// WaypointV2MissionOperator: the vehicle's module for the flight controller's waypoint-v2
// service, on command set 0x22 over the USB ACM link.
//
// Typical use: init() with the settings and at least two waypoints (the mission is kept),
// uploadMission(), uploadAction(), start(); pause(), resume() and stop() while it flies;
// downloadMission() reads a stored mission back. Every operation blocks the caller until the
// aircraft answers or the tries run out (timeout x 250 ms a try, timeout x 1000 ms for a
// waypoint chunk, 4 retries) and returns a 64-bit code: 0 on success, a module-0 code for a
// link failure or a reply that does not fit, a module-17 code carrying the aircraft's own code.
//
// The state and event pushes reach the handlers registered here on the link's receive task.
// The operator follows the flight controller's ground-station push itself: the take-off
// altitude it carries travels in the init record (0 until the first push).
//
// Uploads and downloads must not run concurrently, in one operator or in several: the chunk
// encoders keep process-wide positions.
#ifndef ULKA_FLIGHT_WAYPOINT_V2_OPERATOR_H
#define ULKA_FLIGHT_WAYPOINT_V2_OPERATOR_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "flight/waypoint_v2_types.h"
#include "link/ulka_types.h"
#include "vehicle/error_code.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class WaypointV2MissionOperator {
public:
    explicit WaypointV2MissionOperator(Vehicle *vehiclePtr);
    // Unbinds the pushes this operator registered.
    ~WaypointV2MissionOperator();
    WaypointV2MissionOperator(const WaypointV2MissionOperator &) = delete;
    WaypointV2MissionOperator &operator=(const WaypointV2MissionOperator &) = delete;

    // Sends the init record and keeps the mission for uploadMission(). Fewer than two
    // waypoints: ReqNotSupported, nothing sent. A NaN speed: InstInitParamInvalid.
    ErrorCode::ErrorCodeType init(WayPointV2InitSettings *info, int timeout);
    // Uploads the kept mission in chunks; the first chunk that fails ends it with its code.
    ErrorCode::ErrorCodeType uploadMission(int timeout);
    // An empty list succeeds without sending.
    ErrorCode::ErrorCodeType uploadAction(std::vector<KROWaypointV2Action> &actions, int timeout);
    // Replaces `mission` with the stored one, only when every chunk arrived whole.
    ErrorCode::ErrorCodeType downloadMission(std::vector<WaypointV2> &mission, int timeout);
    // `info` is written only from a reply that holds the whole record.
    ErrorCode::ErrorCodeType downloadInitSetting(WayPointV2InitSettingsInternal &info, int timeout);
    ErrorCode::ErrorCodeType getWaypointIndexInList(GetWaypontStartEndIndexAck &startEndIndexAck, int timeout);
    ErrorCode::ErrorCodeType getActionRemainMemory(GetRemainRamAck &remainRamAck, int timeout);
    ErrorCode::ErrorCodeType getGlobalCruiseSpeed(GlobalCruiseSpeed &cruiseSpeed, int timeout);
    ErrorCode::ErrorCodeType setGlobalCruiseSpeed(const GlobalCruiseSpeed &cruiseSpeed, int timeout);
    ErrorCode::ErrorCodeType start(int timeout);
    ErrorCode::ErrorCodeType stop(int timeout);
    ErrorCode::ErrorCodeType pause(int timeout);
    ErrorCode::ErrorCodeType resume(int timeout);

    // The last registration of a push wins, from any operator.
    void RegisterMissionStateCallback(void *userData, PushCallback cb);
    void RegisterMissionEventCallback(void *userData, PushCallback cb);
    void RegisterOSDInfoCallback(Vehicle *vehiclePtr);

    KROWaypointV2MissionState getCurrentState();
    void setCurrentState(KROWaypointV2MissionState state);
    float getTakeoffAltitude();
    void setTakeoffAltitude(float altitude);

    const uint16_t MAX_WAYPOINT_NUM_SIGNAL_PUSH;

private:
    // timeout units of unitMs a try.
    ErrorCode::ErrorCodeType request(const uint8_t *cmd, const void *data, uint16_t len, int timeout, int unitMs,
                                     T_CmdInfo &ackInfo, uint8_t *ackData);
    ErrorCode::ErrorCodeType simpleCommand(const uint8_t *cmd, uint8_t value, int timeout);

    std::vector<WaypointV2> missionV2;
    std::atomic<KROWaypointV2MissionState> currentState;
    [[maybe_unused]] KROWaypointV2MissionState prevState;  // never changed, as the service defines it
    Vehicle *vehiclePtr;
    // Written by the ground-station push on the receive task, read by init().
    std::atomic<float> takeoffAltitude;
};

T_CmdInfo setCmdInfoDefault(Vehicle *vehicle, const uint8_t cmd[], uint16_t len);
ErrorCode::ErrorCodeType getWP2LinkerErrorCode(E_UlkaStat ulkaStat);
// The ground-station push; userData is the operator. Only a whole record from the flight
// controller is taken.
E_UlkaStat updateOSDbrodcast(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                             void *userData);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_WAYPOINT_V2_OPERATOR_H
