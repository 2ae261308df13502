// Flight-control and mission rows of the Vehicle's start-up.
#include <new>

#include "flight/control.h"
#include "flight/flight_controller.h"
#include "flight/mission_manager.h"
#include "flight/waypoint_v2_operator.h"
#include "link/log.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
bool createControl(Vehicle &v) {
    v.control = new (std::nothrow) Control(&v);
    if (v.control == nullptr) {
        ULKA_ERROR("Failed to allocate memory for Control!\n");
        return false;
    }
    return true;
}

void destroyControl(Vehicle &v) {
    // The destructor first clears v.control, under the lock the default authority handler reads
    // it with on the receive task, and only then is the Control gone.
    delete v.control;
}

// A failed allocation of these two has no text of its own; the start-up logs its step.
bool createMissionManager(Vehicle &v) {
    v.missionManager = new (std::nothrow) MissionManager(&v);
    return v.missionManager != nullptr;
}

void destroyMissionManager(Vehicle &v) {
    // The missions' default handlers reach the manager through the Vehicle: replies still
    // arriving find the pointer empty rather than a manager being deleted.
    auto *module = v.missionManager;
    v.missionManager = nullptr;
    delete module;
}

bool createWaypointV2Mission(Vehicle &v) {
    v.waypointV2Mission = new (std::nothrow) WaypointV2MissionOperator(&v);
    return v.waypointV2Mission != nullptr;
}

void destroyWaypointV2Mission(Vehicle &v) {
    auto *module = v.waypointV2Mission;
    v.waypointV2Mission = nullptr;
    delete module;
}

bool createFlightController(Vehicle &v) {
    v.flightController = new (std::nothrow) FlightController(&v);
    if (v.flightController == nullptr) {
        ULKA_ERROR("Failed to allocate memory for flightController!\n");
        return false;
    }
    return true;
}

void destroyFlightController(Vehicle &v) {
    auto *module = v.flightController;
    v.flightController = nullptr;
    delete module;
}
}  // namespace

void fillFlightModules(VehicleModuleTable &table) {
    table.control = {createControl, destroyControl};
    table.missionManager = {createMissionManager, destroyMissionManager};
    table.waypointV2Mission = {createWaypointV2Mission, destroyWaypointV2Mission};
    table.flightController = {createFlightController, destroyFlightController};
}

}  // namespace ULKA
}  // namespace KRO
