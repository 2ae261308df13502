// WaypointV2MissionSample: the whole course of a waypoint-v2 mission on a KX09.
//
//   WaypointV2MissionSample sample(vehicle);   // the vehicle holds control authority
//   ErrorCode::ErrorCodeType ret = sample.runWaypointV2Mission();   // about 90 seconds
//
// The run flies a hexagon of 6 m around the aircraft's position with a photo at the first five
// waypoints, changes the cruise speed, pauses and resumes, and logs the mission's state and
// event pushes meanwhile. When a step fails after the mission started, the run stops the
// mission before it returns; the telemetry package it subscribed is removed on every way out.
#ifndef ULKA_SAMPLES_WAYPOINT_V2_SAMPLE_H
#define ULKA_SAMPLES_WAYPOINT_V2_SAMPLE_H

#include <cstdint>
#include <vector>

#include "flight/waypoint_v2_operator.h"
#include "flight/waypoint_v2_types.h"
#include "vehicle/error_code.h"
#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class WaypointV2MissionSample {
public:
    explicit WaypointV2MissionSample(Vehicle *vehiclePtr);
    ~WaypointV2MissionSample();

    ErrorCode::ErrorCodeType runWaypointV2Mission();

    bool setUpSubscription(int timeout);
    bool teardownSubscription(const int pkgIndex, int timeout);

    ErrorCode::ErrorCodeType initMissionSetting(int timeout);
    ErrorCode::ErrorCodeType uploadWaypointMission(int timeout);
    ErrorCode::ErrorCodeType downloadWaypointMission(std::vector<WaypointV2> &mission, int timeout);
    ErrorCode::ErrorCodeType uploadWapointActions(int timeout);
    ErrorCode::ErrorCodeType startWaypointMission(int timeout);
    ErrorCode::ErrorCodeType stopWaypointMission(int timeout);
    ErrorCode::ErrorCodeType pauseWaypointMission(int timeout);
    ErrorCode::ErrorCodeType resumeWaypointMission(int timeout);
    void getGlobalCruiseSpeed(int timeout);
    void setGlobalCruiseSpeed(const GlobalCruiseSpeed &cruiseSpeed, int timeout);

    std::vector<WaypointV2> generatePolygonWaypoints(float32_t radius, uint16_t polygonNum);
    std::vector<KROWaypointV2Action> generateWaypointActions(uint16_t actionNum);
    void setWaypointV2Defaults(WaypointV2 &waypointV2);

    static E_UlkaStat updateMissionState(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                         void *userData);
    static E_UlkaStat updateMissionEvent(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                         void *userData);

private:
    Vehicle *vehiclePtr;
    std::vector<KROWaypointV2Action> actions;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_WAYPOINT_V2_SAMPLE_H
