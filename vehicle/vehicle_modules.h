// The rows of the Vehicle's start-up whose modules live above vehicle/. The composition library
// installs one table for the process; the Vehicle keeps the checks and texts of each step and
// asks the row to create (allocate, follow up) or destroy the module. Without a table, or with a
// null row, a step creates nothing and succeeds.
#ifndef ULKA_VEHICLE_MODULES_H
#define ULKA_VEHICLE_MODULES_H

namespace KRO {
namespace ULKA {

class Vehicle;
struct RecvContainer;

struct VehicleModuleRow {
    // Creates the module into the Vehicle's pointer and runs its follow-up; false stops or
    // skips the step as the start-up says.
    bool (*create)(Vehicle &vehicle);
    // Deletes the module and nulls the pointer; called only when the pointer is set.
    void (*destroy)(Vehicle &vehicle);
};

struct VehicleModuleTable {
    VehicleModuleRow control;
    VehicleModuleRow camera;
    VehicleModuleRow gimbal;
    VehicleModuleRow cameraManager;
    VehicleModuleRow bremManager;
    VehicleModuleRow gimbalManager;
    VehicleModuleRow missionManager;
    VehicleModuleRow waypointV2Mission;
    VehicleModuleRow flightController;
    VehicleModuleRow kroHms;
    VehicleModuleRow advancedSensing;
    VehicleModuleRow kivServer;
    // Hands a stereo image frame to the advanced-sensing facade the Vehicle holds.
    void (*processAdvancedSensingImgs)(Vehicle &vehicle, RecvContainer *frame);
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_MODULES_H
