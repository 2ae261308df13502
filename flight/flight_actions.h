// The FlightController's modules for flight tasks and joystick control, and the FlightLink
// through which every module of the FlightController reaches the flight controller.
//
// Results are 64-bit codes: 0 on success, module 11 (flight controller) with function 0 for a
// task's own code and 7 for the kill switch and the emergency brake; a reply that carries no
// data byte gives SysCommonErr::UnpackDataMismatch, a missing module AllocMemoryFailed.
#ifndef ULKA_FLIGHT_FLIGHT_ACTIONS_H
#define ULKA_FLIGHT_FLIGHT_ACTIONS_H

#include <cstddef>
#include <cstdint>

#include "vehicle/callback_slots.h"
#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

// A thin adapter onto the vehicle's LegacyLinker.
class FlightLink {
public:
    explicit FlightLink(Vehicle *vehicle);

    // timeout: milliseconds a try; callBack is a VehicleCallBack.
    void sendAsync(const uint8_t *cmd, void *pdata, size_t len, void *callBack, UserData userData, int timeout,
                   int retryTime);
    // timeout x 500 ms a try, 2 retries; the LegacyLinker's reply slot, or null without one or
    // for a negative timeout (nothing is sent then).
    void *sendSync(const uint8_t *cmd, void *pdata, size_t len, int timeout);
    // False for a negative timeout, which the blocking forms refuse with InstInitParamInvalid.
    static bool timeoutAccepted(int timeout);
    // No reply asked.
    void sendDirectly(const uint8_t *cmd, void *pdata, size_t len);

    Vehicle *vehicle;
};

class FlightActions {
public:
    enum FlightCommand : uint8_t {
        TAKE_OFF = 1,
        LANDING = 2,
        COURSE_LOCK = 5,
        GO_HOME = 6,
        START_MOTOR = 7,
        STOP_MOTOR = 8,
        CALIBRATE_COMPASS = 9,
        EXIT_GOHOME = 12,
        EXIT_TAKEOFF = 13,
        EXIT_LANDING = 14,
        EXIT_CALIBRATE_COMPASS = 21,
        LANDING_GEAR_DOWN = 28,
        LANDING_GEAR_UP = 29,
        FORCE_LANDING_AVOID_GROUND = 30,
        FORCE_LANDING = 31,
    };
    enum KillSwitch : uint32_t { ENABLE = 1, DISABLE = 2 };

#pragma pack(push, 1)
    struct CommonAck {
        uint8_t retCode;
    };
    struct KillSwitchData {
        uint8_t high_version;  // always 1
        uint8_t low_version;   // always 1
        uint8_t debug_description[10];
        uint8_t cmd : 2;
        uint8_t reserved : 6;
    };
#pragma pack(pop)

    typedef void (*UserCallBack)(ErrorCode::ErrorCodeType retCode, UserData userData);
    // The callback slot, by the name the interface gives it.
    typedef ::KRO::ULKA::UCBRetCodeHandler UCBRetCodeHandler;
    // A reply decoder of actionAsync: it receives the slot as its user data.
    typedef void (*AckDecoderCallBack)(Vehicle *vehicle, RecvContainer recvFrame, UCBRetCodeHandler *ucb);
    static constexpr int maxSize = UCBSlotTable::maxSize;

    explicit FlightActions(Vehicle *vehicle);
    ~FlightActions();
    FlightActions(const FlightActions &) = delete;
    FlightActions &operator=(const FlightActions &) = delete;

    // The slot remembers the callback's type; its reply decoder reads it back as that type only.
    template <typename Fn>
    UCBRetCodeHandler *allocUCBHandler(Fn callback, UserData userData) {
        return slotTable().alloc(this, callback, userData);
    }
    // The reply decoder of asynchronous tasks.
    static void commonAckDecoder(Vehicle *vehicle, RecvContainer recvFrame, UCBRetCodeHandler *ucb);

    ErrorCode::ErrorCodeType actionSync(uint8_t req, int timeout);
    void actionAsync(FlightCommand req, AckDecoderCallBack ackDecoderCB, UserCallBack userCB, UserData userData,
                     int timeout, int retryTime);
    ErrorCode::ErrorCodeType EmergencyBrakeActionSync(uint8_t req, int timeout);
    // Up to the first 10 bytes of the text travel with it, zero-padded; a null text sends an
    // empty one, since a kill switch is never held back for want of a text.
    ErrorCode::ErrorCodeType killSwitch(KillSwitch cmd, int wait_timeout, char *debugMsg);

    static UCBSlotTable &slotTable();

    FlightLink *flightLink;
};

class FlightJoystick {
public:
    enum HorizontalLogic : uint32_t {
        HORIZONTAL_ANGLE = 0,
        HORIZONTAL_VELOCITY = 1,
        HORIZONTAL_POSITION = 2,
        HORIZONTAL_ANGULAR_RATE = 3,
    };
    enum VerticalLogic : uint32_t { VERTICAL_VELOCITY = 0, VERTICAL_POSITION = 1, VERTICAL_THRUST = 2 };
    enum YawLogic : uint32_t { YAW_ANGLE = 0, YAW_RATE = 1 };
    enum HorizontalCoordinate : uint32_t { HORIZONTAL_GROUND = 0, HORIZONTAL_BODY = 1 };
    enum StableMode : uint32_t { STABLE_DISABLE = 0, STABLE_ENABLE = 1 };

#pragma pack(push, 1)
    struct ControlMode {
        uint8_t stableMode : 1;
        uint8_t horizFrame : 2;
        uint8_t yawMode : 1;
        uint8_t vertiMode : 2;
        uint8_t horizMode : 2;
    };
    struct ControlCommand {
        float x;
        float y;
        float z;
        float yaw;
    };
    struct CtrlData {
        ControlMode controlMode;
        ControlCommand controlCommand;
    };
#pragma pack(pop)

    static constexpr size_t ctrlDataSize = 17;

    // Position and yaw angle on the ground frame, stable mode on (mode byte 0x91), all zero.
    explicit FlightJoystick(Vehicle *vehicle);
    ~FlightJoystick();
    FlightJoystick(const FlightJoystick &) = delete;
    FlightJoystick &operator=(const FlightJoystick &) = delete;

    void setHorizontalLogic(HorizontalLogic horizontalLogic);
    void setVerticalLogic(VerticalLogic verticalLogic);
    void setYawLogic(YawLogic yawLogic);
    void setHorizontalCoordinate(HorizontalCoordinate horizontalCoordinate);
    void setStableMode(StableMode stableMode);
    void setControlCommand(const ControlCommand &controlCommand);
    void getControlCommand(ControlCommand &controlCommand);
    void getControlMode(ControlMode &controlMode);
    // Sends the mode and set-point once on {0x01, 0x03}, no reply asked.
    void joystickAction();

    // The 17 bytes on the wire, little-endian.
    static void encode(const CtrlData &data, uint8_t (&out)[ctrlDataSize]);
    static uint8_t modeByte(const ControlMode &mode);

    CtrlData ctrlData;
    FlightLink *flightLink;
};

static_assert(sizeof(FlightActions::CommonAck) == 1, "reply byte");
static_assert(sizeof(FlightActions::KillSwitchData) == 13, "kill switch record");
static_assert(sizeof(FlightActions::KillSwitch) == 4, "4-byte enumeration");
static_assert(sizeof(FlightJoystick::ControlMode) == 1, "mode byte");
static_assert(sizeof(FlightJoystick::ControlCommand) == 16, "set-point");
static_assert(sizeof(FlightJoystick::CtrlData) == FlightJoystick::ctrlDataSize, "control record");
static_assert(sizeof(FlightJoystick::HorizontalLogic) == 4, "4-byte enumeration");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_FLIGHT_ACTIONS_H
