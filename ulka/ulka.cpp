/*
 * Gathers the rows of five fill functions into one table and gives the Vehicle a pointer to it.
 */
#include "ulka/ulka.h"

#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
VehicleModuleTable makeTable() {
    VehicleModuleTable table{};
    fillFlightModules(table);
    fillPayloadModules(table);
    fillHealthModules(table);
    fillSensingModules(table);
    fillKivModules(table);
    return table;
}
}  // namespace

const VehicleModuleTable &vehicleModuleTable() {
    // Built once, on the first call; static storage keeps the installed pointer valid.
    static const VehicleModuleTable table = makeTable();
    return table;
}

void registerVehicleModules() { Vehicle::setModuleTable(&vehicleModuleTable()); }

}  // namespace ULKA
}  // namespace KRO
