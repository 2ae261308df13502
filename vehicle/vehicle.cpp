/*
 * Carries a Vehicle from construction through the version handshake and aircraft check to an
 * ordered teardown. Construction leaves the module pointers null; functionalSetUp fills the
 * version data first, since the aircraft checks read it, and only then calls init. Modules outside
 * vehicle/ are created and destroyed through a process-wide table of functions, looked up again on
 * each use. Teardown silences the heartbeat and the pushes before it frees anything they could
 * reach.
 */
#include "vehicle/vehicle.h"

#include "vehicle/internal/task_handover.h"

#include <cstring>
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

namespace KRO {
namespace ULKA {

namespace {
constexpr uint32_t kHandshakeRetryPauseMs = 1000;
// Shared by all Vehicles, and atomic so that a change is seen whole by other threads. Only the
// pointer is kept, so the table must outlive its use.
std::atomic<const VehicleModuleTable *> moduleTable{nullptr};
}  // namespace

void Vehicle::setModuleTable(const VehicleModuleTable *table) { moduleTable.store(table); }

const VehicleModuleTable *Vehicle::getModuleTable() { return moduleTable.load(); }

// The member pointer selects the table row, so one function serves all such modules. A missing
// table or create function counts as success, so true does not prove that the module exists; test
// its pointer.
bool Vehicle::createModule(VehicleModuleRow VehicleModuleTable::*row) {
    const VehicleModuleTable *table = moduleTable.load();
    if (table == nullptr || (table->*row).create == nullptr) return true;
    return (table->*row).create(*this);
}

// The module argument is only tested for null; the row's function gets the Vehicle and finds the
// module there. The table must still be set at this point, or the row's destroy function is not
// reached.
void Vehicle::destroyModule(VehicleModuleRow VehicleModuleTable::*row, const void *module) {
    if (module == nullptr) return;
    const VehicleModuleTable *table = moduleTable.load();
    if (table == nullptr || (table->*row).destroy == nullptr) return;
    (table->*row).destroy(*this);
}

Vehicle::Vehicle(Linker *linker)
    : linker(linker),
      legacyLinker(nullptr),
      subscribe(nullptr),
      broadcast(nullptr),
      control(nullptr),
      camera(nullptr),
      gimbal(nullptr),
      mfio(nullptr),
      mobileDevice(nullptr),
      missionManager(nullptr),
      waypointV2Mission(nullptr),
      hardSync(nullptr),
      payloadDevice(nullptr),
      cameraManager(nullptr),
      flightController(nullptr),
      bremManager(nullptr),
      gimbalManager(nullptr),
      kroHms(nullptr),
      kivServer(nullptr),
      advancedSensing(nullptr),
      kroBattery(nullptr),
      versionData{},
      encrypt(false),
      droneVersionACK{},
      wait_timeout(1000),
      cmd_setSupportMatrix{},
      advSensingErrorPrintOnce(false),
      firewall(nullptr),
      sendHeartbeatToFCHandle(nullptr),
      heartbeatTask(new HeartbeatTaskContext),
      hwSerialNumText{} {
    // The context carries its own link pointer, so the heartbeat task can run without touching the
    // Vehicle, which may be gone before it ends.
    heartbeatTask->linker = linker;
}

// Works after a start-up that stopped at any step: pointers not yet filled are null, which delete
// and destroyModule both accept. The Linker is borrowed and is not freed here.
Vehicle::~Vehicle() {
    stopHeartbeat();
    // Pushes must stop reaching the modules before any of them goes away.
    if (legacyLinker != nullptr) {
        legacyLinker->unbindPushSlots();
        // Answers to callback sends still outstanding would reach this Vehicle.
        legacyLinker->settlePendingSends();
    }
    if (subscribe != nullptr) {
        subscribe->verify(1);
        subscribe->reset(1);
    }

    // Teardown order: camera, gimbal, control, mfio, mobileDevice, payloadDevice, cameraManager,
    // bremManager, broadcast, subscribe, hardSync, missionManager, waypointV2Mission,
    // flightController, legacyLinker, firewall, kroHms, kivServer, advancedSensing, gimbalManager,
    // kroBattery.
    destroyModule(&VehicleModuleTable::camera, camera);
    destroyModule(&VehicleModuleTable::gimbal, gimbal);
    destroyModule(&VehicleModuleTable::control, control);
    delete mfio;
    // Cleared at once, so a module destroyed later that looks here finds null and not a freed
    // object.
    mfio = nullptr;
    delete mobileDevice;
    mobileDevice = nullptr;
    delete payloadDevice;
    payloadDevice = nullptr;
    destroyModule(&VehicleModuleTable::cameraManager, cameraManager);
    destroyModule(&VehicleModuleTable::bremManager, bremManager);
    delete broadcast;
    broadcast = nullptr;
    delete subscribe;
    subscribe = nullptr;
    delete hardSync;
    hardSync = nullptr;
    destroyModule(&VehicleModuleTable::missionManager, missionManager);
    destroyModule(&VehicleModuleTable::waypointV2Mission, waypointV2Mission);
    destroyModule(&VehicleModuleTable::flightController, flightController);
    delete legacyLinker;
    legacyLinker = nullptr;
    delete firewall;
    firewall = nullptr;
    destroyModule(&VehicleModuleTable::kroHms, kroHms);
    destroyModule(&VehicleModuleTable::kivServer, kivServer);
    destroyModule(&VehicleModuleTable::advancedSensing, advancedSensing);
    destroyModule(&VehicleModuleTable::gimbalManager, gimbalManager);
    delete kroBattery;
    kroBattery = nullptr;
}

void Vehicle::stopHeartbeat() {
    HeartbeatTaskContext *context = heartbeatTask;
    // Taken out of the member first, which makes a second call do nothing.
    heartbeatTask = nullptr;
    if (context == nullptr) return;
    // Raised before the stop request, so the task can see it and leave by itself.
    context->stop = true;
    // The context is freed by this callback and not here, because a task that does not stop in
    // time still reads it. The callback captures only the context, not the Vehicle.
    stopTaskOrHandOver(sendHeartbeatToFCHandle, "Heartbeat", [context] { delete context; });
    sendHeartbeatToFCHandle = nullptr;
}

// Blocks the caller until it is done. Any failure gives 1, and modules that init had already
// created stay until the Vehicle is destroyed.
int Vehicle::functionalSetUp() {
    bool versionObtained = false;
    for (int attempt = 1; attempt <= VERSION_HANDSHAKE_ATTEMPTS; ++attempt) {
        if (initVersion()) {
            ULKA_STATUS("Shake hand with drone successfully by getting drone version.");
            versionObtained = true;
            break;
        }
        ULKA_STATUS("Shake hand with drone Fail ! Cannot get drone version. (%d/%d)", attempt,
                    VERSION_HANDSHAKE_ATTEMPTS);
        ULKA_STATUS("Try again after 1 second ......");
        // With all 20 attempts failing, these pauses alone add up to 20 seconds, on top of the
        // time the requests take.
        UlkaOsal_TaskSleepMs(kHandshakeRetryPauseMs);
    }
    if (!versionObtained) return 1;

    // Needs the hardware version from the handshake, and comes before init so that an unsupported
    // aircraft gets no modules.
    if (!isKX07V2() && !isKX09()) {
        ULKA_ERROR("Only support KX07 V2 series and KX09!\n");
        return 1;
    }
    if (!init()) {
        ULKA_ERROR("vehicle init fail. Exiting.");
        return 1;
    }
    return 0;
}

void Vehicle::initCMD_SetSupportMatrix() {
    // The list must match SUPPORT_MATRIX_ROWS: too many rows do not compile, and too few leave
    // zeroed rows that read as command set 0x00.
    const CMD_SETSupportMatrix rows[SUPPORT_MATRIX_ROWS] = {
        {0x00, mandatoryVersionBase}, {0x01, mandatoryVersionBase}, {0x02, mandatoryVersionBase},
        {0x03, mandatoryVersionBase}, {0x04, extendedVersionBase},  {0x05, mandatoryVersionBase},
        {0x00, 0},                    {0x09, extendedVersionBase},  {0x0B, extendedVersionBase},
        {0x21, mandatoryVersionBase},
    };
    for (size_t i = 0; i < SUPPORT_MATRIX_ROWS; ++i) cmd_setSupportMatrix[i] = rows[i];
}

// A command set without a row is reported as supported. The matrix has to be filled first, since
// with zeroed rows no rule below would ever apply.
bool Vehicle::isCmdSetSupported(uint8_t cmdSet) {
    for (const CMD_SETSupportMatrix &row : cmd_setSupportMatrix) {
        if (row.cmdSet != cmdSet) continue;
        const FirmWare fw = getFwVersion();
        // This rule and the next pull in opposite directions: on mandatoryVersionBase itself 0x05
        // is supported while 0x04, 0x09 and 0x0B are not, and on other firmware it is the reverse,
        // except that legacy KX02 is refused all four.
        if (cmdSet == 0x05 && fw != mandatoryVersionBase) return false;
        if ((cmdSet == 0x04 || cmdSet == 0x09 || cmdSet == 0x0B) && (fw == mandatoryVersionBase || isLegacyKX02()))
            return false;
    }
    return true;
}

void Vehicle::processAdvancedSensingImgs(RecvContainer *frame) {
    // Frames come only from advanced sensing; without its facade there is no handler to pass them to.
    const VehicleModuleTable *table = moduleTable.load();
    if (advancedSensing == nullptr || table == nullptr || table->processAdvancedSensingImgs == nullptr) return;
    table->processAdvancedSensingImgs(*this, frame);
}

void Vehicle::setEncryption(bool encryption) { encrypt = encryption; }

bool Vehicle::getEncryption() const { return encrypt; }

FirmWare Vehicle::getFwVersion() const { return versionData.fwVersion; }

const char *Vehicle::getHwVersion() const { return versionData.hwVersion; }

// Returns a buffer inside the Vehicle that each call rewrites, so copy the text to keep it beyond
// the Vehicle's life. The buffer is one byte longer than the stored field, which leaves room for
// the terminator even when the field is full.
const char *Vehicle::getHwSerialNum() {
    std::memcpy(hwSerialNumText, versionData.hw_serial_num, sizeof versionData.hw_serial_num);
    hwSerialNumText[sizeof versionData.hw_serial_num] = '\0';
    return hwSerialNumText;
}

// Changes the firmware number only; the hardware name, and with it isKX07V2 and isKX09, stays as
// it was.
void Vehicle::setVersion(FirmWare version) { versionData.fwVersion = version; }

// Compares the first five characters only, so "RQ252" followed by anything else is accepted too.
bool Vehicle::isKX07V2() const { return std::strncmp(versionData.hwVersion, Version::KX07V2, 5) == 0; }

bool Vehicle::isKX09() const { return std::strncmp(versionData.hwVersion, Version::KX09, 5) == 0; }

bool Vehicle::isKX04() const {
    return versionData.fwVersion == mandatoryVersionBase && std::strncmp(versionData.hwVersion, Version::KX04, 4) == 0;
}

// Matches one exact firmware build; any other number gives false even on the same hardware.
bool Vehicle::isLegacyKX02() const {
    return versionData.fwVersion == Version::FW(3, 2, 15, 62) && std::strncmp(versionData.hwVersion, "RQ781V3", 7) == 0;
}

}  // namespace ULKA
}  // namespace KRO
