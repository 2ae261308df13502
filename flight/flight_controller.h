// FlightController: the newer flight interface of the vehicle. It owns three modules and hands
// each operation to one of them: FlightActions (flight tasks, kill switch), FlightJoystick (mode
// and set-point sent as a control record) and FlightAssistant (parameters, home location).
//
// Flight tasks come in a blocking form (name ending in Sync: timeout x 500 ms a try, 2 retries)
// and a non-blocking one (Async: 2000 ms a try, 1 retry; the callback runs on the link's receive
// task, a null callback drops the result). Results are 64-bit codes, 0 on success.
#ifndef ULKA_FLIGHT_FLIGHT_CONTROLLER_H
#define ULKA_FLIGHT_FLIGHT_CONTROLLER_H

#include <cstdint>

#include "flight/flight_actions.h"
#include "flight/flight_assistant.h"
#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"
#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {

// Only the name is needed here because the header just passes a pointer; code that calls into the
// vehicle includes its full definition itself.
class Vehicle;

// Callers can work through the methods below or go straight to a module through the public
// pointers. A timeout is a count of 500 ms units, not milliseconds: 2 gives tries of 1000 ms, so
// with two retries a flight task can hold the calling thread for about 3 s. A negative timeout is
// refused before anything is sent.
class FlightController {
public:
    // These names are aliases, not new types, so a value obtained from a module passes through
    // this interface without a cast, and a change to the module's type changes this interface with
    // it.
    typedef FlightJoystick::HorizontalLogic HorizontalLogic;
    typedef FlightJoystick::VerticalLogic VerticalLogic;
    typedef FlightJoystick::YawLogic YawLogic;
    typedef FlightJoystick::HorizontalCoordinate HorizontalCoordinate;
    typedef FlightJoystick::StableMode StableMode;
    typedef FlightJoystick::ControlCommand JoystickCommand;
    typedef FlightActions::KillSwitch KillSwitch;
    typedef FlightAssistant::RtkEnableData RtkEnabled;
    typedef FlightAssistant::AvoidEnable AvoidEnable;
    typedef FlightAssistant::UpwardsAvoidEnable UpwardsAvoidEnable;
    typedef FlightAssistant::GoHomeAltitude GoHomeHeight;
    // The same type as the telemetry record, so a home location read from telemetry can be handed
    // back to setHomeLocationSync without conversion.
    typedef Telemetry::HomeLocationData HomeLocation;

    // The five mode choices as separate enums, so a caller never assembles bits. It is input only:
    // getJoystickMode gives back the packed FlightJoystick::ControlMode, which cannot be passed to
    // setJoystickMode as it stands.
    struct JoystickMode {
        HorizontalLogic horizontalLogic;
        VerticalLogic verticalLogic;
        YawLogic yawLogic;
        HorizontalCoordinate horizontalCoordinate;
        StableMode stableMode;
    };

    // A plain function pointer, so a lambda with captures does not fit; context travels through
    // userData. Whatever userData points to must stay valid until the callback has run, which with
    // one retry of 2000 ms can be about 4 s after the call.
    typedef void (*ResultCallback)(ErrorCode::ErrorCodeType retCode, UserData userData);

    // Explicit, so a Vehicle pointer never turns into a controller by implicit conversion.
    explicit FlightController(Vehicle *vehicle);
    ~FlightController();
    // Copying is ruled out because the object owns its modules through raw pointers; a memberwise
    // copy would leave two controllers owning the same three.
    FlightController(const FlightController &) = delete;
    FlightController &operator=(const FlightController &) = delete;

    ErrorCode::ErrorCodeType turnOnMotorsSync(int timeout);
    void turnOnMotorsAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType turnOffMotorsSync(int timeout);
    void turnOffMotorsAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType startTakeoffSync(int timeout);
    void startTakeoffAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType startLandingSync(int timeout);
    void startLandingAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType cancelLandingSync(int timeout);
    void cancelLandingAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType startForceLandingSync(int timeout);
    void startForceLandingAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType startConfirmLandingSync(int timeout);
    void startConfirmLandingAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType startGoHomeSync(int timeout);
    void startGoHomeAsync(ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType cancelGoHomeSync(int timeout);
    void cancelGoHomeAsync(ResultCallback UserCallBack, UserData userData);

    // The joystick calls return no code, unlike the flight tasks, so a caller has to watch
    // telemetry to learn how the aircraft responded.
    void setJoystickMode(const JoystickMode &joystickMode);
    void setJoystickCommand(const JoystickCommand &joystickCommand);
    void getJoystickCommand(JoystickCommand &joystickCommand);
    // The packed mode byte, not a JoystickMode.
    void getJoystickMode(FlightJoystick::ControlMode &controlMode);
    void joystickAction();

    // Sends on any firmware.
    ErrorCode::ErrorCodeType killSwitch(KillSwitch cmd, int wait_timeout, char *debugMsg);

    ErrorCode::ErrorCodeType setRtkEnableSync(RtkEnabled rtkEnable, int timeout);
    void setRtkEnableAsync(RtkEnabled rtkEnable, ResultCallback UserCallBack, UserData userData);
    // The value comes back through the reference and the outcome through the return code, so read
    // rtkEnable only after a result of 0.
    ErrorCode::ErrorCodeType getRtkEnableSync(RtkEnabled &rtkEnable, int timeout);
    // The getters' callbacks carry the value between code and user data, so a ResultCallback does
    // not fit here. Check the code before using the value.
    void getRtkEnableAsync(void (*UserCallBack)(ErrorCode::ErrorCodeType, RtkEnabled, UserData), UserData userData);
    ErrorCode::ErrorCodeType setGoHomeAltitudeSync(GoHomeHeight altitude, int timeout);
    void setGoHomeAltitudeAsync(GoHomeHeight altitude, ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType getGoHomeAltitudeSync(GoHomeHeight &altitude, int timeout);
    void getGoHomeAltitudeAsync(void (*UserCallBack)(ErrorCode::ErrorCodeType, GoHomeHeight, UserData),
                                UserData userData);
    ErrorCode::ErrorCodeType setCollisionAvoidanceEnabledSync(AvoidEnable avoidEnable, int timeout);
    void setCollisionAvoidanceEnabledAsync(AvoidEnable avoidEnable, ResultCallback UserCallBack, UserData userData);
    ErrorCode::ErrorCodeType getCollisionAvoidanceEnabledSync(AvoidEnable &avoidEnable, int timeout);
    void getCollisionAvoidanceEnabledAsync(void (*UserCallBack)(ErrorCode::ErrorCodeType, AvoidEnable, UserData),
                                           UserData userData);
    ErrorCode::ErrorCodeType setUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable upwardsAvoidEnable, int timeout);
    void setUpwardsAvoidanceEnabledAsync(UpwardsAvoidEnable upwardsAvoidEnable, ResultCallback UserCallBack,
                                         UserData userData);
    ErrorCode::ErrorCodeType getUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable &upwardsAvoidEnable, int timeout);
    void getUpwardsAvoidanceEnabledAsync(void (*UserCallBack)(ErrorCode::ErrorCodeType, UpwardsAvoidEnable, UserData),
                                         UserData userData);

    // The given position (record type 3).
    ErrorCode::ErrorCodeType setHomeLocationSync(HomeLocation homeLocation, int timeout);
    // The location is taken by value, so the caller's own variable may go out of scope before the
    // reply arrives.
    void setHomeLocationAsync(HomeLocation homeLocation, ResultCallback UserCallBack, UserData userData);
    // The aircraft's current position (an all-zero record).
    ErrorCode::ErrorCodeType setHomeLocationUsingCurrentAircraftLocationSync(int timeout);
    // Passing a zeroed HomeLocation to setHomeLocationAsync is not the same request: that one
    // sends a given position, record type 3.
    void setHomeLocationUsingCurrentAircraftLocationAsync(ResultCallback UserCallBack, UserData userData);

    // Public for direct use, but owned by this controller: callers must not delete or replace
    // these pointers, nor keep them beyond the controller's lifetime.
    FlightAssistant *flightAssistant;
    FlightActions *flightActions;
    FlightJoystick *flightJoystick;

private:
    // The command code is a parameter because the named flight tasks share one signature and one
    // timeout rule; a new task needs a FlightCommand value rather than another sending routine.
    ErrorCode::ErrorCodeType task(FlightActions::FlightCommand code, int timeout);
    void taskAsync(FlightActions::FlightCommand code, ResultCallback callback, UserData userData);
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_FLIGHT_FLIGHT_CONTROLLER_H
