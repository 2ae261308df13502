/*
 * Puts one front on three modules that do the work: flight commands go to flightActions,
 * parameters and the home location to flightAssistant, and stick control to flightJoystick. The
 * constructor creates them without throwing, so a pointer may be null, and calls check their
 * pointer before using it. With a module absent, blocking forms return AllocMemoryFailed,
 * non-blocking forms hand that code to the callback, and the joystick calls only log. Flight
 * commands pass through task or taskAsync, while the home-location calls first build a record that
 * says which position to use.
 */
#include "flight/flight_controller.h"

#include <new>

#include "link/log.h"

namespace KRO {
namespace ULKA {

namespace {

using Err = ErrorCode::SysCommonErr;

// taskAsync has no timeout parameter, so this pair fixes the wait and the retry count for all
// non-blocking flight commands. The assistant's non-blocking forms do not use it; they keep their
// own 500 ms and 2 retries.
constexpr int kTaskAsyncTryMs = 2000;
constexpr int kTaskAsyncRetries = 1;

// Failure path of the non-blocking reads. The callback runs on the calling thread, before the
// request function returns, and not on the link's receive task as a normal reply would. A caller
// holding a lock that its callback also takes would therefore block itself here.
template <typename T>
void missingRead(void (*callback)(ErrorCode::ErrorCodeType, T, UserData), UserData userData) {
    // The cast lets one template serve both the enums and the altitude, since 0 does not convert
    // to an enum implicitly. The value is only a filler: for the RTK switch it equals RTK_DISABLE,
    // so callbacks must look at the code first.
    if (callback != nullptr) callback(Err::AllocMemoryFailed, static_cast<T>(0), userData);
}

// Counterpart of missingRead for callbacks without a value; it too runs the callback at once on
// the calling thread, and a null callback loses the error.
void missing(FlightController::ResultCallback callback, UserData userData) {
    if (callback != nullptr) callback(Err::AllocMemoryFailed, userData);
}

}  // namespace

// A failed allocation leaves that pointer null while the other modules are still created, so the
// controller can be partly usable. nothrow covers only the allocation; an exception from a
// module's own constructor would still get out.
FlightController::FlightController(Vehicle *vehicle)
    : flightAssistant(new (std::nothrow) FlightAssistant(vehicle)),
      flightActions(new (std::nothrow) FlightActions(vehicle)),
      flightJoystick(new (std::nothrow) FlightJoystick(vehicle)) {}

// The controller owns the three modules. Deleting a null pointer does nothing, so a partly built
// controller needs no checks here.
FlightController::~FlightController() {
    delete flightAssistant;
    delete flightActions;
    delete flightJoystick;
}

// Common path of the blocking flight commands. The module's result comes back unchanged, so
// AllocMemoryFailed may come from this check or from further down.
ErrorCode::ErrorCodeType FlightController::task(FlightActions::FlightCommand code, int timeout) {
    if (flightActions == nullptr) return Err::AllocMemoryFailed;
    return flightActions->actionSync(code, timeout);
}

// Common path of the non-blocking flight commands. There is no return value, so the callback is
// the one place an error can show, including a missing module.
void FlightController::taskAsync(FlightActions::FlightCommand code, ResultCallback callback, UserData userData) {
    if (flightActions == nullptr) {
        missing(callback, userData);
        return;
    }
    flightActions->actionAsync(code, FlightActions::commonAckDecoder, callback, userData, kTaskAsyncTryMs,
                               kTaskAsyncRetries);
}

ErrorCode::ErrorCodeType FlightController::turnOnMotorsSync(int timeout) { return task(FlightActions::START_MOTOR, timeout); }
void FlightController::turnOnMotorsAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::START_MOTOR, cb, ud); }
ErrorCode::ErrorCodeType FlightController::turnOffMotorsSync(int timeout) { return task(FlightActions::STOP_MOTOR, timeout); }
void FlightController::turnOffMotorsAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::STOP_MOTOR, cb, ud); }
ErrorCode::ErrorCodeType FlightController::startTakeoffSync(int timeout) { return task(FlightActions::TAKE_OFF, timeout); }
void FlightController::startTakeoffAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::TAKE_OFF, cb, ud); }
ErrorCode::ErrorCodeType FlightController::startLandingSync(int timeout) { return task(FlightActions::LANDING, timeout); }
void FlightController::startLandingAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::LANDING, cb, ud); }
// Cancelling is a command of its own, with its own reply. It does not withdraw a startLanding
// request that is still waiting for an answer.
ErrorCode::ErrorCodeType FlightController::cancelLandingSync(int timeout) { return task(FlightActions::EXIT_LANDING, timeout); }
void FlightController::cancelLandingAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::EXIT_LANDING, cb, ud); }
ErrorCode::ErrorCodeType FlightController::startForceLandingSync(int timeout) {
    return task(FlightActions::FORCE_LANDING, timeout);
}
void FlightController::startForceLandingAsync(ResultCallback cb, UserData ud) {
    taskAsync(FlightActions::FORCE_LANDING, cb, ud);
}
// Sends a different code from startForceLanding, although both belong to the forced landing group;
// the two are not interchangeable.
ErrorCode::ErrorCodeType FlightController::startConfirmLandingSync(int timeout) {
    return task(FlightActions::FORCE_LANDING_AVOID_GROUND, timeout);
}
void FlightController::startConfirmLandingAsync(ResultCallback cb, UserData ud) {
    taskAsync(FlightActions::FORCE_LANDING_AVOID_GROUND, cb, ud);
}
ErrorCode::ErrorCodeType FlightController::startGoHomeSync(int timeout) { return task(FlightActions::GO_HOME, timeout); }
void FlightController::startGoHomeAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::GO_HOME, cb, ud); }
ErrorCode::ErrorCodeType FlightController::cancelGoHomeSync(int timeout) { return task(FlightActions::EXIT_GOHOME, timeout); }
void FlightController::cancelGoHomeAsync(ResultCallback cb, UserData ud) { taskAsync(FlightActions::EXIT_GOHOME, cb, ud); }

// The five settings are handed over in separate calls, not as one unit. With no module the mode is
// dropped and the caller learns of it only through the log.
void FlightController::setJoystickMode(const JoystickMode &joystickMode) {
    if (flightJoystick == nullptr) {
        ULKA_STATUS("Set joystick mode fail, Alloc memory failed");
        return;
    }
    flightJoystick->setHorizontalLogic(joystickMode.horizontalLogic);
    flightJoystick->setVerticalLogic(joystickMode.verticalLogic);
    flightJoystick->setYawLogic(joystickMode.yawLogic);
    flightJoystick->setHorizontalCoordinate(joystickMode.horizontalCoordinate);
    flightJoystick->setStableMode(joystickMode.stableMode);
}

void FlightController::setJoystickCommand(const JoystickCommand &joystickCommand) {
    if (flightJoystick == nullptr) {
        ULKA_STATUS("Set joystick command fail, Alloc memory failed");
        return;
    }
    flightJoystick->setControlCommand(joystickCommand);
}

// Without a module the output is left as the caller passed it, so it should be initialised
// beforehand; nothing in the return tells the two cases apart.
void FlightController::getJoystickCommand(JoystickCommand &joystickCommand) {
    if (flightJoystick == nullptr) {
        ULKA_STATUS("Get joystick command fail, Alloc memory failed");
        return;
    }
    flightJoystick->getControlCommand(joystickCommand);
}

// Reads into the module's own ControlMode, not the JoystickMode that setJoystickMode takes. It is
// likewise left untouched when the module is absent.
void FlightController::getJoystickMode(FlightJoystick::ControlMode &controlMode) {
    if (flightJoystick == nullptr) {
        ULKA_STATUS("Get joystick mode fail, Alloc memory failed");
        return;
    }
    flightJoystick->getControlMode(controlMode);
}

// Takes no arguments: the module acts on what it already holds, so mode and command have to be set
// before this call.
void FlightController::joystickAction() {
    if (flightJoystick == nullptr) {
        ULKA_STATUS("Joystick action fail, Alloc memory failed");
        return;
    }
    flightJoystick->joystickAction();
}

// When the module is absent, debugMsg is not written, so the caller must not read it as text
// unless it was initialised.
ErrorCode::ErrorCodeType FlightController::killSwitch(KillSwitch cmd, int wait_timeout, char *debugMsg) {
    if (flightActions == nullptr) {
        ULKA_STATUS("Kill switch fail, Alloc memory failed");
        return Err::AllocMemoryFailed;
    }
    return flightActions->killSwitch(cmd, wait_timeout, debugMsg);
}

// ---- the assistant's operations ----

ErrorCode::ErrorCodeType FlightController::setRtkEnableSync(RtkEnabled rtkEnable, int timeout) {
    // The timeout counts units of 500 ms per try. With timeout 2, each try waits 1000 ms, and the
    // first try plus 2 retries can block for about 3 seconds when nothing comes back.
    return flightAssistant ? flightAssistant->setRtkEnableSync(rtkEnable, timeout) : Err::AllocMemoryFailed;
}
void FlightController::setRtkEnableAsync(RtkEnabled rtkEnable, ResultCallback cb, UserData ud) {
    if (flightAssistant) flightAssistant->setRtkEnableAsync(rtkEnable, cb, ud); else missing(cb, ud);
}
// With no assistant the reference keeps its old value; use it only after a success code.
ErrorCode::ErrorCodeType FlightController::getRtkEnableSync(RtkEnabled &rtkEnable, int timeout) {
    return flightAssistant ? flightAssistant->getRtkEnableSync(rtkEnable, timeout) : Err::AllocMemoryFailed;
}
void FlightController::getRtkEnableAsync(void (*cb)(ErrorCode::ErrorCodeType, RtkEnabled, UserData), UserData ud) {
    if (flightAssistant) flightAssistant->getRtkEnableAsync(cb, ud); else missingRead(cb, ud);
}
// The range is checked in the assistant, not here: 20 and 500 pass, 19 and 501 give
// InvalidParameter. With no assistant, even a bad altitude yields AllocMemoryFailed, because the
// pointer is tested first.
ErrorCode::ErrorCodeType FlightController::setGoHomeAltitudeSync(GoHomeHeight altitude, int timeout) {
    return flightAssistant ? flightAssistant->setGoHomeAltitudeSync(altitude, timeout) : Err::AllocMemoryFailed;
}
void FlightController::setGoHomeAltitudeAsync(GoHomeHeight altitude, ResultCallback cb, UserData ud) {
    if (flightAssistant) flightAssistant->setGoHomeAltitudeAsync(altitude, cb, ud); else missing(cb, ud);
}
ErrorCode::ErrorCodeType FlightController::getGoHomeAltitudeSync(GoHomeHeight &altitude, int timeout) {
    return flightAssistant ? flightAssistant->getGoHomeAltitudeSync(altitude, timeout) : Err::AllocMemoryFailed;
}
// On a missing module the callback gets altitude 0, which lies outside the settable 20 to 500.
void FlightController::getGoHomeAltitudeAsync(void (*cb)(ErrorCode::ErrorCodeType, GoHomeHeight, UserData),
                                              UserData ud) {
    if (flightAssistant) flightAssistant->getGoHomeAltitudeAsync(cb, ud); else missingRead(cb, ud);
}
ErrorCode::ErrorCodeType FlightController::setCollisionAvoidanceEnabledSync(AvoidEnable avoidEnable, int timeout) {
    return flightAssistant ? flightAssistant->setCollisionAvoidanceEnabledSync(avoidEnable, timeout)
                           : Err::AllocMemoryFailed;
}
void FlightController::setCollisionAvoidanceEnabledAsync(AvoidEnable avoidEnable, ResultCallback cb, UserData ud) {
    if (flightAssistant) flightAssistant->setCollisionAvoidanceEnabledAsync(avoidEnable, cb, ud); else missing(cb, ud);
}
ErrorCode::ErrorCodeType FlightController::getCollisionAvoidanceEnabledSync(AvoidEnable &avoidEnable, int timeout) {
    return flightAssistant ? flightAssistant->getCollisionAvoidanceEnabledSync(avoidEnable, timeout)
                           : Err::AllocMemoryFailed;
}
// The filler value on failure equals AVOID_DISABLE, so a callback that ignores the code would take
// an error for avoidance being switched off.
void FlightController::getCollisionAvoidanceEnabledAsync(void (*cb)(ErrorCode::ErrorCodeType, AvoidEnable, UserData),
                                                         UserData ud) {
    if (flightAssistant) flightAssistant->getCollisionAvoidanceEnabledAsync(cb, ud); else missingRead(cb, ud);
}
ErrorCode::ErrorCodeType FlightController::setUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable upwardsAvoidEnable,
                                                                          int timeout) {
    return flightAssistant ? flightAssistant->setUpwardsAvoidanceEnabledSync(upwardsAvoidEnable, timeout)
                           : Err::AllocMemoryFailed;
}
void FlightController::setUpwardsAvoidanceEnabledAsync(UpwardsAvoidEnable upwardsAvoidEnable, ResultCallback cb,
                                                       UserData ud) {
    if (flightAssistant) flightAssistant->setUpwardsAvoidanceEnabledAsync(upwardsAvoidEnable, cb, ud);
    else missing(cb, ud);
}
ErrorCode::ErrorCodeType FlightController::getUpwardsAvoidanceEnabledSync(UpwardsAvoidEnable &upwardsAvoidEnable,
                                                                          int timeout) {
    return flightAssistant ? flightAssistant->getUpwardsAvoidanceEnabledSync(upwardsAvoidEnable, timeout)
                           : Err::AllocMemoryFailed;
}
void FlightController::getUpwardsAvoidanceEnabledAsync(
    void (*cb)(ErrorCode::ErrorCodeType, UpwardsAvoidEnable, UserData), UserData ud) {
    if (flightAssistant) flightAssistant->getUpwardsAvoidanceEnabledAsync(cb, ud); else missingRead(cb, ud);
}

namespace {
// Builds the record for a position chosen by the caller. Type 3 makes the record's coordinates
// count; they are copied as they are, with no range check or unit conversion.
FlightAssistant::SetHomeLocationData givenHome(const FlightController::HomeLocation &home) {
    FlightAssistant::SetHomeLocationData data{};
    data.homeType = FlightAssistant::KRO_HOMEPOINT_SDK_SET_LOCAIION;
    // The record is packed, so the doubles sit at offsets 1 and 9, unaligned. Assigning by member
    // is fine, but a pointer or reference to them must not be handed out as an ordinary double.
    data.latitude = home.latitude;
    data.longitude = home.longitude;
    data.healthy = 0;
    return data;
}

// Type 0 selects the aircraft's own position, so the coordinates stay at zero from the braces.
// Changing the type alone to 3 would turn those zeros into a real target at latitude 0, longitude
// 0.
FlightAssistant::SetHomeLocationData currentHome() {
    FlightAssistant::SetHomeLocationData data{};
    data.homeType = FlightAssistant::KRO_HOMEPOINT_AIRCRAFT_LOACTON;
    return data;
}
}  // namespace

ErrorCode::ErrorCodeType FlightController::setHomeLocationSync(HomeLocation homeLocation, int timeout) {
    return flightAssistant ? flightAssistant->setHomeLocationSync(givenHome(homeLocation), timeout)
                           : Err::AllocMemoryFailed;
}
// The position is copied into the record before the call returns, so the caller need not keep it.
// Whatever ud refers to must stay valid until the callback has run.
void FlightController::setHomeLocationAsync(HomeLocation homeLocation, ResultCallback cb, UserData ud) {
    if (flightAssistant) flightAssistant->setHomeLocationAsync(givenHome(homeLocation), cb, ud); else missing(cb, ud);
}
ErrorCode::ErrorCodeType FlightController::setHomeLocationUsingCurrentAircraftLocationSync(int timeout) {
    return flightAssistant ? flightAssistant->setHomeLocationSync(currentHome(), timeout) : Err::AllocMemoryFailed;
}
void FlightController::setHomeLocationUsingCurrentAircraftLocationAsync(ResultCallback cb, UserData ud) {
    if (flightAssistant) flightAssistant->setHomeLocationAsync(currentHome(), cb, ud); else missing(cb, ud);
}

}  // namespace ULKA
}  // namespace KRO
