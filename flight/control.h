// Control: the older flight-control interface of the vehicle.
//
// It obtains and releases control authority, starts the flight tasks (take-off, landing,
// go-home, arming and disarming the motors), streams control set-points with a flag byte that
// says how the flight controller reads them, brakes the aircraft and operates the kill switch.
// Every command goes to the flight controller on command set 0x01 through the vehicle's
// LegacyLinker.
//
// Blocking forms wait on the caller's thread and return the decoded reply (the no-response
// code when none came). Non-blocking forms return at once; the reply reaches the callback on
// the link's receive task, and a null callback selects the default handler named below.
#ifndef ULKA_FLIGHT_CONTROL_H
#define ULKA_FLIGHT_CONTROL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vehicle/ack.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class Control {
public:
    // The flag byte is the OR of one value of each of these; the values sit in their bits.
    enum StableMode : uint32_t { STABLE_DISABLE = 0x00, STABLE_ENABLE = 0x01 };
    enum HorizontalCoordinate : uint32_t { HORIZONTAL_GROUND = 0x00, HORIZONTAL_BODY = 0x02 };
    enum YawLogic : uint32_t { YAW_ANGLE = 0x00, YAW_RATE = 0x08 };
    enum VerticalLogic : uint32_t { VERTICAL_VELOCITY = 0x00, VERTICAL_POSITION = 0x10, VERTICAL_THRUST = 0x20 };
    enum HorizontalLogic : uint32_t {
        HORIZONTAL_ANGLE = 0x00,
        HORIZONTAL_VELOCITY = 0x40,
        HORIZONTAL_POSITION = 0x80,
        HORIZONTAL_ANGULAR_RATE = 0xC0
    };

    enum KillSwitch : uint32_t { ENABLE = 1, DISABLE = 2 };

    // Task codes on {0x01, 0x01}.
    enum FlightCommand : uint8_t {
        TAKE_OFF = 1,
        LANDING = 2,
        GO_HOME = 6,
        START_MOTOR = 7,
        STOP_MOTOR = 8,
    };
    // The same tasks on a legacy KX02 or a KX04.
    enum LegacyFlightCommand : uint8_t {
        LEGACY_GO_HOME = 1,
        LEGACY_TAKE_OFF = 4,
        LEGACY_LANDING = 6,
    };

#pragma pack(push, 1)
    struct CtrlData {
        uint8_t flag;
        float x;
        float y;
        float z;
        float yaw;
        CtrlData(uint8_t flag, float x, float y, float z, float yaw);
    };

    struct AdvancedCtrlData {
        uint8_t flag;
        uint8_t advFlag;  // always 1
        float x;
        float y;
        float z;
        float yaw;
        float xFeedforward;
        float yFeedforward;
        AdvancedCtrlData(uint8_t flag, float x, float y, float z, float yaw, float xFeedforward,
                         float yFeedforward);
    };

    struct LegacyCMDData {
        uint8_t sequence;
        uint8_t cmd;
    };

    struct KillSwitchData {
        uint8_t high_version;  // always 1
        uint8_t low_version;   // always 1
        uint8_t debug_description[10];
        uint8_t cmd : 2;
        uint8_t reserved : 6;
    };
#pragma pack(pop)

    static constexpr std::size_t ctrlDataSize = 17;
    static constexpr std::size_t advancedCtrlDataSize = 26;
    static constexpr std::size_t killSwitchDataSize = 13;

    // How many times an "in progress" answer is asked again before the last answer is taken as
    // the result. The aircraft may keep answering so; nothing else would end the exchange.
    static constexpr int maxInProgressRepeats = 20;

    explicit Control(Vehicle *vehicle = nullptr);
    ~Control();

    // Control authority: {0x01, 0x00} with 1 to obtain, 0 to release. Each try waits
    // timeout x 500 ms, with 2 retries; an "in progress" answer is asked again at once.
    ACK::ErrorCode obtainCtrlAuthority(int timeout);
    // 500 ms a try, 2 retries; null callback: controlAuthorityCallback.
    void obtainCtrlAuthority(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode releaseCtrlAuthority(int timeout);
    // 500 ms a try, 2 retries; with a null callback the reply is not reported.
    void releaseCtrlAuthority(VehicleCallBack callback = nullptr, UserData userData = nullptr);

    // A flight task on {0x01, 0x01}. The blocking form's waits are fixed per aircraft:
    // 100 ms with 3 retries on a KX04, 500 ms with 2 retries elsewhere; `timeout` is unused.
    ACK::ErrorCode action(const int cmd, int timeout);
    // 500 ms a try, 2 retries; null callback: actionCallback.
    void action(const int cmd, VehicleCallBack callback = nullptr, UserData userData = nullptr);

    // Arming on {0x01, 0x05}: timeout x 100 ms with 10 retries; non-blocking 10 ms, 10 retries.
    ACK::ErrorCode setArm(bool armSetting, int timeout);
    void setArm(bool armSetting, VehicleCallBack callback = nullptr, UserData userData = nullptr);

    ACK::ErrorCode takeoff(int wait_timeout);
    void takeoff(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode goHome(int wait_timeout);
    void goHome(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode land(int wait_timeout);
    void land(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode armMotors(int wait_timeout);
    void armMotors(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    ACK::ErrorCode disArmMotors(int wait_timeout);
    void disArmMotors(VehicleCallBack callback = nullptr, UserData userData = nullptr);

    // Set-points on {0x01, 0x03}, sent without asking for a reply; a lost record is not
    // reported. The advanced record needs flight-controller firmware newer than 3.2.36.6.
    void flightCtrl(CtrlData data);
    void flightCtrl(AdvancedCtrlData data);

    // Presets of the flag byte: 0x91, 0x48, 0x12 and 0xDA.
    void positionAndYawCtrl(float x, float y, float z, float yaw);
    void velocityAndYawRateCtrl(float Vx, float Vy, float Vz, float yawRate);
    void attitudeAndVertPosCtrl(float roll, float pitch, float yaw, float z);
    void angularRateAndVertPosCtrl(float rollRate, float pitchRate, float yawRate, float z);

    // Zero velocity held as an advanced record; firmware newer than 3.2.36.6 only.
    void emergencyBrake();

    // The kill switch on {0x01, 0x06}, firmware 3.3.0.0 or newer. Up to the first 10 bytes of
    // the debug text travel with it, zero-padded; a null text is refused. The blocking form
    // waits wait_timeout x 500 ms with 2 retries and answers ACK::FAIL when it sends nothing.
    ACK::ErrorCode killSwitch(KillSwitch cmd, int wait_timeout, char *debugMsg);
    void killSwitch(KillSwitch cmd, char *debugMsg, VehicleCallBack callback = nullptr,
                    UserData userData = nullptr);

    // Default handlers: print failures of tasks, arming and the kill switch; print every
    // authority answer and ask again while it says "in progress".
    static void actionCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);
    static void controlAuthorityCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);

    // Wire images of the records, little-endian.
    static void encode(const CtrlData &data, uint8_t (&out)[ctrlDataSize]);
    static void encode(const AdvancedCtrlData &data, uint8_t (&out)[advancedCtrlDataSize]);
    static void encode(const KillSwitchData &data, uint8_t (&out)[killSwitchDataSize]);

    const int wait_timeout;

private:
    ACK::ErrorCode authorityExchange(uint8_t data, uint32_t inProgressCode, int timeout);
    void sendAuthorityAsync(uint8_t data, VehicleCallBack callback, UserData userData);
    enum class KillSwitchGate { Ready, OldFirmware, NoText };
    KillSwitchGate buildKillSwitch(KillSwitch cmd, const char *debugMsg, uint8_t (&out)[killSwitchDataSize]) const;
    bool isLegacyTaskAircraft() const;

    Vehicle *vehicle;
    LegacyCMDData legacyCMDData;
    // Repeats the default authority handler has made in the current exchange.
    std::atomic<int> authorityRepeats;
};

static_assert(sizeof(Control::CtrlData) == Control::ctrlDataSize, "control record is 17 bytes");
static_assert(sizeof(Control::AdvancedCtrlData) == Control::advancedCtrlDataSize, "advanced record is 26 bytes");
static_assert(sizeof(Control::LegacyCMDData) == 2, "legacy task payload is 2 bytes");
static_assert(sizeof(Control::KillSwitchData) == Control::killSwitchDataSize, "kill switch record is 13 bytes");
static_assert(sizeof(Control::KillSwitch) == 4 && sizeof(Control::HorizontalLogic) == 4,
              "flag enumerations are 4 bytes wide");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_CONTROL_H
