// Vehicle: the hub of the interface layer. One object, created on the Linker by the host
// start-up, that shakes hands with the flight controller, checks the aircraft, keeps the
// heartbeat going and owns one instance of every feature module.
//
// Start-up: functionalSetUp() asks for the version up to 20 times, accepts a KX07 V2 ("RQ252")
// or a KX09 ("RQ253") only, then init() creates the modules in a fixed order. It returns 0 on
// success; on failure the host destroys the Vehicle.
//
// Every module pointer is null until its start-up step created it; optional modules stay null
// when their creation failed, so test them before use. Modules reach the link through `linker`
// and `legacyLinker`.
#ifndef ULKA_VEHICLE_H
#define ULKA_VEHICLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/linker.h"
#include "link/platform_tables.h"
#include "vehicle/ack.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/reply_types.h"
#include "vehicle/version.h"
#include "vehicle/vehicle_modules.h"

namespace KRO {
namespace ULKA {

// Feature modules; each joins the start-up in its own step once it exists.
class DataSubscription;
class DataBroadcast;
class Control;
class Camera;
class Gimbal;
class MFIO;
class MobileDevice;
class MissionManager;
class WaypointV2MissionOperator;
class HardwareSync;
class PayloadDevice;
class CameraManager;
class FlightController;
class BREMManager;
class GimbalManager;
class KROHMS;
class KivServer;
class AdvancedSensing;
class KROBattery;
class Firewall;

typedef struct CMD_SETSupportMatrix {
    uint8_t cmdSet;
    FirmWare fwVersion;
} CMD_SETSupportMatrix;

class Vehicle {
public:
    static constexpr int VERSION_HANDSHAKE_ATTEMPTS = 20;
    static constexpr size_t SUPPORT_MATRIX_ROWS = 10;

    explicit Vehicle(Linker *linker);
    // The rows of the modules above vehicle/, for every Vehicle of the process; null removes
    // them. Set it before a Vehicle starts.
    static void setModuleTable(const VehicleModuleTable *table);
    static const VehicleModuleTable *getModuleTable();
    ~Vehicle();
    Vehicle(const Vehicle &) = delete;
    Vehicle &operator=(const Vehicle &) = delete;

    // Start-up: 0 on success, non-zero when the handshake, the aircraft check or a module whose
    // failure stops the start-up failed.
    int functionalSetUp();
    // Creates the modules in order; false when a module whose failure stops the start-up could
    // not be created (the modules created so far stay).
    bool init();

    // One creation operation per step of init(), in its order. Each logs its own texts: a
    // DEBUG line when the module exists already, a STATUS line when its command set is not
    // supported; KX09-only modules are skipped on other aircraft.
    bool initULKAHeartBeatThread();
    bool initLegacyLinker();
    bool initSubscriber();
    bool initBroadcast();
    bool initControl();
    bool initCamera();
    bool initMFIO();
    bool initGimbal();
    bool initMobileDevice();
    bool initPayloadDevice();
    bool initCameraManager();
    bool initBREMManager();
    bool initGimbalManager();
    bool initMissionManager();
    bool initWaypointV2Mission();
    bool initHardSync();
    bool initFlightController();
    bool initFirewall();
    bool initKROHms();
    bool initKROBattery();
    bool initAdvancedSensing();
    bool initKivServer();

    bool isCmdSetSupported(uint8_t cmdSet);
    void initCMD_SetSupportMatrix();

    // Called by advanced sensing for every stereo image frame (command id 1: 240p, 47: VGA).
    void processAdvancedSensingImgs(RecvContainer *frame);

    // Version handshake.
    ACK::DroneVersion getDroneVersion(uint32_t timeout);
    // The same request without waiting; a null callback selects getDroneVersionCallback.
    void getDroneVersion(VehicleCallBack callback, UserData userData);
    static void getDroneVersionCallback(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);
    // Parses the payload of a version reply of `len` bytes; writes `versionData` only on success.
    bool parseDroneVersionInfo(Version::VersionData &versionData, const uint8_t *ackData, size_t len);
    bool initVersion();

    // Heartbeat. The task's argument is the Vehicle's heartbeat context (see below).
    static void *sendHeartbeatToFCTask(void *arg);
    // One heartbeat exchange; 1 after a heartbeat, 0 without a Linker.
    static uint8_t sendHeartbeatToFCFunc(Linker *linker);
    static void fcLostConnectCallBack();

    // Aircraft settings, both over the USB ACM link.
    // True when the flight controller accepted the setting, and also when the USB ACM link is
    // not up (then nothing is sent): the start-up relies on that. Callers that must know whether
    // the setting reached the aircraft test isUSBLinkUp() first.
    bool setUSBFlightOn(bool enable);
    // True when the flight controller reports the simulation started (enable) or stopped.
    bool setSimulationOn(bool enable, double latitude, double longitude);
    // Whether the USB ACM link to the aircraft came up.
    bool isUSBLinkUp() const;

    void setEncryption(bool encryption);
    bool getEncryption() const;

    FirmWare getFwVersion() const;
    const char *getHwVersion() const;
    // The serial number, always terminated (the stored field need not be).
    const char *getHwSerialNum();
    void setVersion(FirmWare version);

    bool isKX07V2() const;
    bool isKX09() const;
    bool isKX04() const;
    bool isLegacyKX02() const;

public:
    Linker *linker;
    LegacyLinker *legacyLinker;
    DataSubscription *subscribe;
    DataBroadcast *broadcast;
    Control *control;
    Camera *camera;
    Gimbal *gimbal;
    MFIO *mfio;
    MobileDevice *mobileDevice;
    MissionManager *missionManager;
    WaypointV2MissionOperator *waypointV2Mission;
    HardwareSync *hardSync;
    PayloadDevice *payloadDevice;
    CameraManager *cameraManager;
    FlightController *flightController;
    BREMManager *bremManager;
    GimbalManager *gimbalManager;
    KROHMS *kroHms;
    KivServer *kivServer;
    AdvancedSensing *advancedSensing;
    KROBattery *kroBattery;

    Version::VersionData versionData;
    bool encrypt;
    ACK::DroneVersion droneVersionACK;
    int wait_timeout;
    CMD_SETSupportMatrix cmd_setSupportMatrix[SUPPORT_MATRIX_ROWS];
    bool advSensingErrorPrintOnce;
    Firewall *firewall;
    T_UlkaTaskHandle sendHeartbeatToFCHandle;

    // Process-wide heartbeat state, touched only by the heartbeat task.
    static HeartBeatPack heartBeatPack;
    static uint8_t fcLostConnectCount;
    static const uint8_t kULKASendId;
    static const uint32_t kHeartBeatPackSendTimeInterval;

    // What the heartbeat task runs on; the stop flag is raised before the task is destroyed.
    struct HeartbeatTaskContext {
        Linker *linker = nullptr;
        std::atomic<bool> stop{false};
    };

private:
    void stopHeartbeat();
    bool createModule(VehicleModuleRow VehicleModuleTable::*row);
    void destroyModule(VehicleModuleRow VehicleModuleTable::*row, const void *module);

    // Owned by the Vehicle until the task is stopped; a task that does not stop in time gets it.
    HeartbeatTaskContext *heartbeatTask;
    char hwSerialNumText[sizeof(Version::VersionData::hw_serial_num) + 1];
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_VEHICLE_H
