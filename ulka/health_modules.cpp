// Health-monitoring row of the Vehicle's start-up (KX09 only; the Vehicle checks the model).
#include <new>

#include "health/kro_hms.h"
#include "link/log.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
bool createKroHms(Vehicle &v) {
    v.kroHms = new (std::nothrow) KROHMS(&v);
    // A module without its implementation object could hold no push: the allocation failed.
    if (v.kroHms != nullptr && v.kroHms->kroHMSImpl == nullptr) {
        delete v.kroHms;
        v.kroHms = nullptr;
    }
    if (v.kroHms == nullptr) {
        ULKA_ERROR("Error creating KRO HMS!");
        return false;
    }
    return true;
}

void destroyKroHms(Vehicle &v) {
    delete v.kroHms;
    v.kroHms = nullptr;
}
}  // namespace

void fillHealthModules(VehicleModuleTable &table) { table.kroHms = {createKroHms, destroyKroHms}; }

}  // namespace ULKA
}  // namespace KRO
