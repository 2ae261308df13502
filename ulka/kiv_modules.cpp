// The pipeline server's row of the Vehicle's start-up (KX09 aircraft; the Vehicle checks).
#include <new>

#include "kiv/kiv_pipeline.h"
#include "link/log.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
bool createKivServer(Vehicle &v) {
    v.kivServer = new (std::nothrow) KivServer();
    if (v.kivServer == nullptr) {
        ULKA_ERROR("Failed to allocate memory for kivServer!\n");
        return false;
    }
    return true;
}

void destroyKivServer(Vehicle &v) {
    delete v.kivServer;
    v.kivServer = nullptr;
}
}  // namespace

void fillKivModules(VehicleModuleTable &table) { table.kivServer = {createKivServer, destroyKivServer}; }

}  // namespace ULKA
}  // namespace KRO
