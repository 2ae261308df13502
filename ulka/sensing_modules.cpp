// The advanced-sensing row of the Vehicle's start-up and its stereo image dispatcher.
#include <new>

#include "link/log.h"
#include "sensing/advanced_sensing.h"
#include "ulka/ulka.h"
#include "vehicle/internal/image_dispatch.h"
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

// The facade's handler records as they were when a frame came, for the dispatcher.
struct StereoHandlers {
    AdvancedSensing *facade;
    VehicleCallBackHandler stereoHandler;
    VehicleCallBackHandler vgaHandler;
    void unsubscribeStereoImages() { facade->unsubscribeStereoImages(); }
    void unsubscribeVGAImages() { facade->unsubscribeVGAImages(); }
};

// Runs on the stereo image reader: the records are read under the facade's gate and called with
// no lock held, so a callback may subscribe again or delete the facade.
void processAdvancedSensingImgs(Vehicle &v, RecvContainer *frame) {
    AdvancedSensing *facade = v.advancedSensing;
    if (facade == nullptr) return;
    StereoHandlers handlers{facade, {nullptr, nullptr}, {nullptr, nullptr}};
    AdvancedSensing::handlerCalls().run(
        [&] {
            handlers.stereoHandler = facade->stereoHandler;
            handlers.vgaHandler = facade->vgaHandler;
            return true;
        },
        [&] { dispatchStereoImages(&v, handlers, frame, v.advSensingErrorPrintOnce); });
}
}  // namespace

void fillSensingModules(VehicleModuleTable &table) {
    table.advancedSensing = {createAdvancedSensing, destroyAdvancedSensing};
    table.processAdvancedSensingImgs = processAdvancedSensingImgs;
}

}  // namespace ULKA
}  // namespace KRO
