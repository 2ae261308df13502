// Camera, gimbal and payload-device rows of the Vehicle's start-up.
#include <new>

#include "link/log.h"
#include "payload/brem_manager.h"
#include "payload/camera.h"
#include "payload/camera_manager.h"
#include "payload/gimbal.h"
#include "payload/gimbal_manager.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// The nothrow form yields null when memory runs out, so the failure comes back as false rather
// than as an exception, with the pointer in v left null.
bool createCamera(Vehicle &v) {
    v.camera = new (std::nothrow) Camera(&v);
    if (v.camera == nullptr) {
        ULKA_ERROR("Failed to allocate memory for Camera!\n");
        return false;
    }
    return true;
}

// Deletes first and clears after, so v.camera still points to the object while its destructor
// runs. After a failed creation the pointer is null and delete does nothing.
void destroyCamera(Vehicle &v) {
    delete v.camera;
    v.camera = nullptr;
}

bool createGimbal(Vehicle &v) {
    v.gimbal = new (std::nothrow) Gimbal(&v);
    if (v.gimbal == nullptr) {
        ULKA_ERROR("Failed to allocate memory for Gimbal!\n");
        return false;
    }
    return true;
}

void destroyGimbal(Vehicle &v) {
    delete v.gimbal;
    v.gimbal = nullptr;
}

bool createCameraManager(Vehicle &v) {
    v.cameraManager = new (std::nothrow) CameraManager(&v);
    if (v.cameraManager == nullptr) {
        // This text names the module pm, the word to look for in a log when the camera manager
        // cannot be allocated.
        ULKA_ERROR("Failed to allocate memory for pm!\n");
        return false;
    }
    return true;
}

void destroyCameraManager(Vehicle &v) {
    delete v.cameraManager;
    v.cameraManager = nullptr;
}

bool createBREMManager(Vehicle &v) {
    v.bremManager = new (std::nothrow) BREMManager(&v);
    if (v.bremManager == nullptr) {
        ULKA_ERROR("Failed to allocate memory for BREMManager!\n");
        return false;
    }
    return true;
}

// Clearing the pointer lets a second call pass harmlessly, since deleting null has no effect.
void destroyBREMManager(Vehicle &v) {
    delete v.bremManager;
    v.bremManager = nullptr;
}

bool createGimbalManager(Vehicle &v) {
    v.gimbalManager = new (std::nothrow) GimbalManager(&v);
    if (v.gimbalManager == nullptr) {
        ULKA_ERROR("Failed to allocate memory for gimbalManager!\n");
        return false;
    }
    return true;
}

void destroyGimbalManager(Vehicle &v) {
    delete v.gimbalManager;
    v.gimbalManager = nullptr;
}

}  // namespace

// Stores each create function beside its matching destroy function; nothing is allocated until a
// stored function is called, so the order of these lines has no effect.
void fillPayloadModules(VehicleModuleTable &table) {
    table.camera = {createCamera, destroyCamera};
    table.gimbal = {createGimbal, destroyGimbal};
    table.cameraManager = {createCameraManager, destroyCameraManager};
    table.bremManager = {createBREMManager, destroyBREMManager};
    table.gimbalManager = {createGimbalManager, destroyGimbalManager};
}

}  // namespace ULKA
}  // namespace KRO
