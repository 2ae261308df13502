// The SDK as a user links it: every subsystem, joined to the Vehicle's start-up.
#ifndef ULKA_ULKA_H
#define ULKA_ULKA_H

#include "vehicle/vehicle_modules.h"

namespace KRO {
namespace ULKA {

// Installs the module table below for every Vehicle of the process; call before a Vehicle
// starts. Calling it again changes nothing.
void registerVehicleModules();

// The table registerVehicleModules() installs.
const VehicleModuleTable &vehicleModuleTable();

// Each subsystem's rows, filled by its own file here.
void fillFlightModules(VehicleModuleTable &table);
void fillPayloadModules(VehicleModuleTable &table);
void fillHealthModules(VehicleModuleTable &table);
void fillSensingModules(VehicleModuleTable &table);
void fillKivModules(VehicleModuleTable &table);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_ULKA_H
