// The advanced-sensing row of the Vehicle's start-up and its stereo image dispatcher.
#include <mutex>
#include <new>

#include "link/log.h"
#include "sensing/advanced_sensing.h"
#include "ulka/ulka.h"
#include "vehicle/image_dispatch.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {
bool createAdvancedSensing(Vehicle &v) {
    v.advancedSensing = new (std::nothrow) AdvancedSensing(&v);
    if (v.advancedSensing == nullptr) {
        ULKA_ERROR("Failed to allocate memory for AdvancedSensing!\n");
        return false;
    }
    ULKA_STATUS("Start advanced sensing initalization");
    v.advancedSensing->init();
    return true;
}

void destroyAdvancedSensing(Vehicle &v) {
    delete v.advancedSensing;
    v.advancedSensing = nullptr;
}

// Runs on the stereo image reader; the facade's lock keeps its handler records steady.
void processAdvancedSensingImgs(Vehicle &v, RecvContainer *frame) {
    AdvancedSensing *facade = v.advancedSensing;
    if (facade == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(facade->handlerMutex);
    dispatchStereoImages(&v, *facade, frame, v.advSensingErrorPrintOnce);
}
}  // namespace

void fillSensingModules(VehicleModuleTable &table) {
    table.advancedSensing = {createAdvancedSensing, destroyAdvancedSensing};
    table.processAdvancedSensingImgs = processAdvancedSensingImgs;
}

}  // namespace ULKA
}  // namespace KRO
