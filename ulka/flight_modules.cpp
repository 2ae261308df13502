// Flight-control and mission rows of the Vehicle's start-up.
#include <new>

#include "flight/control.h"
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
    delete v.control;
    v.control = nullptr;
}
}  // namespace

void fillFlightModules(VehicleModuleTable &table) {
    table.control = {createControl, destroyControl};
    // missionManager, waypointV2Mission, flightController: joined once their modules exist.
}

}  // namespace ULKA
}  // namespace KRO
