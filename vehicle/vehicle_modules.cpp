// The Vehicle's module table: init() and one creation operation per step.
//
// Each creation operation follows one pattern: an existing module logs its already-created
// text at DEBUG and succeeds; a module whose command set is refused logs its not-supported text
// at STATUS and succeeds without being created; a KX09-only module is skipped elsewhere; then
// the module is created with the non-throwing allocation (a failed allocation logs the module's
// text and fails) and its follow-up runs. Modules above vehicle/ are created and followed up by
// their row of the module table (vehicle_modules.h); a step without a row creates nothing.
#include <new>

#include "link/log.h"
#include "vehicle/battery.h"
#include "vehicle/data_broadcast.h"
#include "vehicle/data_subscription.h"
#include "vehicle/firewall.h"
#include "vehicle/hardware_sync.h"
#include "vehicle/mfio.h"
#include "vehicle/mobile_device.h"
#include "vehicle/payload_device.h"
#include "vehicle/vehicle.h"


namespace KRO {
namespace ULKA {

namespace {
constexpr uint32_t kHeartbeatTaskStackSize = 1024;
constexpr uint32_t kLeftOverPackageWaitMs = 1200;
}  // namespace

// Runs the steps in a fixed order and stops at the first required one that fails, leaving the
// modules made so far in place. The legacy linker has to come before the subscriber and the
// broadcast, since both register their receive callbacks on it and fail without it. True does not
// mean that all modules exist: unsupported ones and failed optional ones stay null, so users of a
// module pointer must test it.
bool Vehicle::init() {
    if (!initULKAHeartBeatThread()) {
        ULKA_ERROR("Failed to initialize ULKAHeartBeatThread!\n");
        return false;
    }
    if (!initLegacyLinker()) {
        ULKA_ERROR("Failed to initialize LegacyLinker!\n");
        return false;
    }
    if (!initSubscriber()) {
        ULKA_ERROR("Failed to initialize subscriber!\n");
        return false;
    }
    if (!initBroadcast()) {
        ULKA_ERROR("Failed to initialize Broadcast!\n");
        return false;
    }
    if (!initControl()) {
        ULKA_ERROR("Failed to initialize Control!\n");
        return false;
    }
    if (!initCamera()) {
        ULKA_ERROR("Failed to initialize Camera!\n");
        return false;
    }
    if (!initMFIO()) {
        ULKA_ERROR("Failed to initialize MFIO!\n");
        return false;
    }
    if (!initGimbal()) {
        ULKA_ERROR("Failed to initialize Gimbal!\n");
        return false;
    }
    // The optional modules: a failure leaves the pointer null and the start-up goes on.
    if (!initMobileDevice()) ULKA_ERROR("Failed to initialize Mobile Device!\n");
    if (!initPayloadDevice()) ULKA_ERROR("Failed to initialize Payload Device!\n");
    if (!initCameraManager()) ULKA_ERROR("Failed to initialize PayloadManager!\n");
    if (!initBREMManager()) ULKA_ERROR("Failed to initialize BREMManager!\n");
    if (!initGimbalManager()) ULKA_ERROR("Failed to initialize GimbalManager!\n");
    // Required steps resume here: unlike the managers above, a failure ends the start-up.
    if (!initMissionManager()) {
        ULKA_ERROR("Failed to initialize Mission Manager!\n");
        return false;
    }
    if (!initWaypointV2Mission()) {
        ULKA_ERROR("Failed to initialize WaypointV2Mission!\n");
        return false;
    }
    if (!initHardSync()) {
        ULKA_ERROR("Failed to initialize HardSync!\n");
        return false;
    }
    if (!initFlightController()) {
        ULKA_ERROR("Failed to initialize FlightController!\n");
        return false;
    }
    if (!initFirewall()) {
        ULKA_ERROR("Failed to initialize firewall!\n");
        return false;
    }
    if (!initKROHms()) {
        ULKA_ERROR("Failed to initialize KROHMS!\n");
        return false;
    }
    if (!initKROBattery()) {
        ULKA_ERROR("Failed to initialize KROBattery!\n");
        return false;
    }
    // A null linker is treated like an unplugged USB port: the step is skipped with a status text
    // and the start-up goes on. With USB present, advanced sensing is required and its failure
    // ends init().
    if (linker != nullptr && linker->isUSBPlugged()) {
        if (!initAdvancedSensing()) {
            ULKA_ERROR("Failed to initialize AdvancedSensing!\n");
            return false;
        }
    } else {
        ULKA_STATUS("USB is not plugged or initialized successfully. Advacned-Sensing will not run.");
    }
    // Optional again, so its failure is logged and init() still returns true.
    if (!initKivServer()) ULKA_ERROR("Failed to initialize KivServer!\n");
    return true;
}

// Starts sendHeartbeatToFCTask with a context that the Vehicle keeps. A handle that is already set
// means the task was started, so a second call changes nothing, not even the linker the task uses.
bool Vehicle::initULKAHeartBeatThread() {
    if (sendHeartbeatToFCHandle != nullptr) return true;
    // The context is reused if an earlier attempt left one. This is the throwing new, so a failed
    // allocation does not come back as false as it does for the modules below.
    if (heartbeatTask == nullptr) heartbeatTask = new HeartbeatTaskContext;
    // Both fields are set before the task is created, because the task may run at once and reads
    // them. A stop flag left true from before would end it straight after its start delay.
    heartbeatTask->linker = linker;
    heartbeatTask->stop = false;
    E_UlkaStat ret = UlkaOsal_TaskCreate(&sendHeartbeatToFCHandle, sendHeartbeatToFCTask,
                                         kHeartbeatTaskStackSize, heartbeatTask);
    if (ret != ULKA_STAT_OK) {
        // Clears whatever the failed call may have stored; otherwise the test at the top would
        // take the task as running on the next call.
        sendHeartbeatToFCHandle = nullptr;
        ULKA_ERROR("ulka heart beat task create error:%d", ret);
        return false;
    }
    return true;
}

// Has no command-set or platform check, as the later steps need this object wherever they run.
bool Vehicle::initLegacyLinker() {
    if (legacyLinker != nullptr) {
        ULKA_DEBUG("vehicle->legacyLinker already initalized!");
        return true;
    }
    legacyLinker = new (std::nothrow) LegacyLinker(this);
    if (legacyLinker == nullptr) {
        ULKA_ERROR("Failed to allocate memory for LegacyLinker!\n");
        return false;
    }
    return true;
}

bool Vehicle::initSubscriber() {
    if (subscribe != nullptr) {
        ULKA_DEBUG("vehicle->subscribe already initalized!");
        return true;
    }
    // Returning true with subscribe still null lets init() carry on with platforms that lack
    // subscriptions.
    if (!isCmdSetSupported(OpenProtocolCMD::CMDSet::subscribe)) {
        ULKA_STATUS("Telemetry subscription mechanism is not supported on this platform!\n");
        return true;
    }
    subscribe = new (std::nothrow) DataSubscription(this);
    if (subscribe == nullptr) {
        ULKA_ERROR("Failed to allocate memory for Subscriber!\n");
        return false;
    }
    // The pointer test comes first, so a missing legacy linker fails the step instead of being
    // dereferenced. The handler belongs to the new subscription object, which therefore has to
    // exist before this call. Registration also precedes the wait below, because packages arriving
    // in that time need a receiver.
    if (legacyLinker == nullptr ||
        !legacyLinker->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::subscribe[0],
                                           OpenProtocolCMD::CMDSet::Broadcast::subscribe[1],
                                           subscribe->subscriptionDataDecodeHandler.callback,
                                           subscribe->subscriptionDataDecodeHandler.userData)) {
        ULKA_ERROR("Register broadcast callback fail.");
        return false;
    }
    // Lets a package that an earlier run left pushing show itself before the clean-up.
    UlkaOsal_TaskSleepMs(kLeftOverPackageWaitMs);
    // The outcome is not examined, so the step succeeds whatever the clean-up achieves. The wait
    // before it adds 1200 ms to a start-up that creates the subscription.
    subscribe->removeLeftOverPackages();
    return true;
}

// Follows the same path as initSubscriber(), with its own command and handler, but needs no wait
// or clean-up after registration.
bool Vehicle::initBroadcast() {
    if (broadcast != nullptr) {
        ULKA_DEBUG("vehicle->broadcast already initalized!");
        return true;
    }
    if (!isCmdSetSupported(OpenProtocolCMD::CMDSet::broadcast)) {
        ULKA_STATUS("Telemetry broadcast is not supported on this platform!\n");
        return true;
    }
    broadcast = new (std::nothrow) DataBroadcast(this);
    if (broadcast == nullptr) {
        ULKA_ERROR("Failed to allocate memory for Broadcast!\n");
        return false;
    }
    // As with the subscription, a null legacy linker counts as a failed registration and ends
    // init().
    if (legacyLinker == nullptr ||
        !legacyLinker->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::broadcast[0],
                                           OpenProtocolCMD::CMDSet::Broadcast::broadcast[1],
                                           broadcast->unpackHandler.callback, broadcast->unpackHandler.userData)) {
        ULKA_ERROR("Register broadcast callback fail.");
        return false;
    }
    return true;
}

bool Vehicle::initControl() {
    if (control != nullptr) {
        ULKA_DEBUG("vehicle->control already initalized!");
        return true;
    }
    if (!isCmdSetSupported(OpenProtocolCMD::CMDSet::control)) {
        ULKA_STATUS("Control functionalities are not supported on this platform!\n");
        return true;
    }
    // The pointer to member picks this module's row, so this file needs no header of the module
    // itself. As a step without a row also succeeds, true is no proof that control is set.
    return createModule(&VehicleModuleTable::control);
}

// No command set is asked about here, so the row is tried on any platform and has to report a
// refusal itself. A failure ends init().
bool Vehicle::initCamera() {
    if (camera != nullptr) {
        ULKA_DEBUG("vehicle->camera already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::camera);
}

bool Vehicle::initMFIO() {
    if (mfio != nullptr) {
        ULKA_DEBUG("vehicle->mfio already initalized!");
        return true;
    }
    // The test for an existing module comes before the support test, so a repeated call does not
    // log the not-supported text for a module that is present.
    if (!isCmdSetSupported(OpenProtocolCMD::CMDSet::mfio)) {
        ULKA_STATUS("MFIO is not supported on this platform!\n");
        return true;
    }
    mfio = new (std::nothrow) MFIO(this);
    if (mfio == nullptr) {
        ULKA_ERROR("Failed to allocate memory for MFIO!\n");
        return false;
    }
    return true;
}

// Works like initCamera(): no support check, and a false from the row ends init().
bool Vehicle::initGimbal() {
    if (gimbal != nullptr) {
        ULKA_DEBUG("vehicle->gimbal already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::gimbal);
}

// Depends on neither a command set nor the aircraft type, so a failed allocation is the one way to
// get false. init() logs that and continues.
bool Vehicle::initMobileDevice() {
    if (mobileDevice != nullptr) {
        ULKA_DEBUG("Mobile Device already initalized!");
        return true;
    }
    mobileDevice = new (std::nothrow) MobileDevice(this);
    if (mobileDevice == nullptr) {
        ULKA_ERROR("Failed to allocate memory for MobileDevice!\n");
        return false;
    }
    return true;
}

// Same conditions as initMobileDevice(): created on any platform, and optional to init().
bool Vehicle::initPayloadDevice() {
    if (payloadDevice != nullptr) {
        ULKA_DEBUG("Payload Device already initalized!");
        return true;
    }
    payloadDevice = new (std::nothrow) PayloadDevice(this);
    if (payloadDevice == nullptr) {
        ULKA_ERROR("Failed to allocate memory for payload Device!\n");
        return false;
    }
    return true;
}

// The row does the creation and its follow-up; a false from it is logged by init() without
// stopping the start-up. The same holds for the two managers below.
bool Vehicle::initCameraManager() {
    if (cameraManager != nullptr) {
        ULKA_DEBUG("cameraManager already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::cameraManager);
}

bool Vehicle::initBREMManager() {
    if (bremManager != nullptr) {
        ULKA_DEBUG("bremManager already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::bremManager);
}

bool Vehicle::initGimbalManager() {
    if (gimbalManager != nullptr) {
        ULKA_DEBUG("gimbalManager already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::gimbalManager);
}

// Also made through its row, but required, unlike the managers before it: false here ends init().
bool Vehicle::initMissionManager() {
    if (missionManager != nullptr) {
        ULKA_DEBUG("vehicle->missionManager already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::missionManager);
}

// Runs after initMissionManager() has succeeded, though that does not guarantee a non-null
// missionManager, since a missing row counts as success.
bool Vehicle::initWaypointV2Mission() {
    if (waypointV2Mission != nullptr) {
        ULKA_DEBUG("vehicle->waypointV2Mission already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::waypointV2Mission);
}

bool Vehicle::initHardSync() {
    if (hardSync != nullptr) {
        ULKA_DEBUG("vehicle->hardSync already initalized!");
        return true;
    }
    if (!isCmdSetSupported(OpenProtocolCMD::CMDSet::hardwareSync)) {
        ULKA_STATUS("Hardware Sync is not supported on this platform!\n");
        return true;
    }
    hardSync = new (std::nothrow) HardwareSync(this);
    // A failed allocation logs nothing here; the text in init() is the one trace of it.
    return hardSync != nullptr;
}

bool Vehicle::initFlightController() {
    if (flightController != nullptr) {
        ULKA_DEBUG("flightController already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::flightController);
}

bool Vehicle::initFirewall() {
    // An existing firewall stays, silently.
    if (firewall != nullptr || !isKX09()) return true;
    // Built from the linker and not from the Vehicle, unlike the other modules created in this
    // file. Other aircraft leave the step with true, a null pointer and no log text.
    firewall = new (std::nothrow) Firewall(linker);
    if (firewall == nullptr) {
        ULKA_ERROR("Error initialize firewall!");
        return false;
    }
    return true;
}

bool Vehicle::initKROHms() {
    if (kroHms != nullptr) {
        ULKA_DEBUG("vehicle->kroHms already initalized!");
        return true;
    }
    // On other aircraft the step logs a status text and succeeds, so kroHms stays null there
    // without stopping init().
    if (!isKX09()) {
        ULKA_STATUS("KRO HMS is not supported on this platform!\n");
        return true;
    }
    return createModule(&VehicleModuleTable::kroHms);
}

// Needs no platform check, but is required: a failed allocation ends init().
bool Vehicle::initKROBattery() {
    if (kroBattery != nullptr) {
        ULKA_DEBUG("vehicle->kroBattery already initalized!");
        return true;
    }
    kroBattery = new (std::nothrow) KROBattery(this);
    if (kroBattery == nullptr) {
        ULKA_ERROR("Failed to allocate memory for KRO Battery!\n");
        return false;
    }
    return true;
}

// Does not look at the USB port itself; init() makes that test, so another caller has to do the
// same first.
bool Vehicle::initAdvancedSensing() {
    if (advancedSensing != nullptr) {
        ULKA_DEBUG("vehicle->advancedSensing already initalized!");
        return true;
    }
    return createModule(&VehicleModuleTable::advancedSensing);
}

bool Vehicle::initKivServer() {
    if (kivServer != nullptr) {
        ULKA_DEBUG("kivServer already initalized!");
        return true;
    }
    // Skipped without a text on other aircraft, where initKROHms() would log one.
    if (!isKX09()) return true;
    return createModule(&VehicleModuleTable::kivServer);
}

}  // namespace ULKA
}  // namespace KRO
