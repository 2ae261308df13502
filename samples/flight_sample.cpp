/*
 * Flies the aircraft by sending commands and judging their progress from telemetry. The take-off,
 * move and go-home operations call setUpSubscription first, poll the subscribed values between
 * sleeps, and call teardownSubscription before returning. The polling helpers read the
 * subscription without testing any pointer, so they depend on that order. One vehicle pointer and
 * one package number serve all of this, so operations must run one after another. The static
 * helpers turn quaternions and GPS fixes into the yaw and metre offsets that the move loop steers
 * by.
 */
#include "samples/flight_sample.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "flight/control.h"
#include "link/log.h"
#include "link/platform.h"
#include "vehicle/ack.h"
#include "vehicle/data_subscription.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// The move loop divides by this factor to get degrees back: 0.5236 rad gives about 30.
constexpr double kDegToRad = 0.01745329252;
// In metres; multiplied by an angle in radians it gives a distance along the ground.
constexpr double kEarthRadius = 6378137.0;
// Shared by the subscribing operations here, so one must remove the package before the next sets
// it up. The gimbal samples use the same number and hold it until they are destroyed.
constexpr int kPackage = 0;

// The sample's own lines on standard output, in order with the log's.
void say(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void sleepMs(uint32_t ms) { Platform::instance().taskSleepMs(ms); }

}  // namespace

// The initializer sets the member from the parameter of the same name. A null pointer is accepted
// here and reported later by the operations that test for it.
FlightSample::FlightSample(Vehicle *vehicle) : vehicle(vehicle) {}

FlightSample::~FlightSample() {}

// Runs verify, package setup and start in that order, and returns true only once the start is
// acknowledged. After false the caller has nothing to tear down, which is why callers return at
// once.
bool FlightSample::setUpSubscription(int pkgIndex, int freq, Telemetry::TopicName *topicList, uint8_t topicSize,
                                     int timeout) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    ACK::ErrorCode ack = vehicle->subscribe->verify(timeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, __func__);
        return false;
    }
    // A refusal returns without removing anything, because this call has not taken the package.
    if (!vehicle->subscribe->initPackageFromTopicList(pkgIndex, topicSize, topicList, false,
                                                      static_cast<uint16_t>(freq))) {
        return false;
    }
    ack = vehicle->subscribe->startPackage(pkgIndex, timeout);
    if (ACK::getError(ack) == ACK::SUCCESS) {
        return true;
    }
    ACK::getErrorCodeMessage(ack, __func__);
    // The package was set up but did not start, so it is given back; otherwise its number could
    // stay occupied for the next operation.
    ACK::ErrorCode removed = vehicle->subscribe->removePackage(pkgIndex, timeout);
    if (ACK::getError(removed) != ACK::SUCCESS) {
        ULKA_ERROR("Error unsubscription; please restart the drone/FC to get back to a clean state");
    }
    return false;
}

// True only when the removal is acknowledged. The operations here ignore the result, so a failed
// removal is logged but does not change what they report.
bool FlightSample::teardownSubscription(const int pkgIndex, int timeout) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    ACK::ErrorCode ack = vehicle->subscribe->removePackage(pkgIndex, timeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ULKA_ERROR("Error unsubscription; please restart the drone/FC to get back to a clean state.");
        return false;
    }
    return true;
}

// Polls every 100 ms until either reading matches, for at most 20 waits or about 2 seconds. Both
// status topics must already be subscribed.
bool FlightSample::motorStartedCheck() {
    int waits = 0;
    while (vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_FLIGHT>() != VehicleStatus::ON_GROUND &&
           vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>() != VehicleStatus::MODE_ENGINE_START &&
           waits < 20) {
        ++waits;
        sleepMs(100);
    }
    // The count alone gives the outcome: a match after 5 waits is true, while 20 waits is false
    // even if the last reading matched.
    return waits < 20;
}

// Works like motorStartedCheck with a longer limit, 110 waits or about 11 seconds. Either take-off
// mode is accepted before the aircraft is in the air, because takeoffFinishedCheck then waits for
// that mode to end.
bool FlightSample::takeOffInAirCheck() {
    int waits = 0;
    while (vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_FLIGHT>() != VehicleStatus::IN_AIR &&
           vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>() != VehicleStatus::MODE_ASSISTED_TAKEOFF &&
           vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>() != VehicleStatus::MODE_AUTO_TAKEOFF &&
           waits < 110) {
        ++waits;
        sleepMs(100);
    }
    return waits < 110;
}

// Has no time limit of its own: it looks once a second until the mode is neither take-off mode.
// Only a change to MODE_P_GPS or MODE_ATTITUDE counts as success.
bool FlightSample::takeoffFinishedCheck() {
    for (;;) {
        // One reading serves all four comparisons, so the mode cannot change between them.
        const uint8_t mode = vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>();
        if (mode != VehicleStatus::MODE_ASSISTED_TAKEOFF && mode != VehicleStatus::MODE_AUTO_TAKEOFF) {
            return mode == VehicleStatus::MODE_P_GPS || mode == VehicleStatus::MODE_ATTITUDE;
        }
        sleepMs(1000);
    }
}

bool FlightSample::monitoredTakeoff(int timeout) {
    // The subscribe pointer is not tested here because setUpSubscription does so before the checks
    // use it.
    if (vehicle == nullptr || vehicle->flightController == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT, Telemetry::TOPIC_STATUS_DISPLAYMODE};
    // The checks below read these topics; without them the take-off could not be watched.
    if (!setUpSubscription(kPackage, 10, topics, 2, timeout)) {
        say("Takeoff failed. Flight status and display mode cannot be subscribed.\n");
        return false;
    }
    // Whether the take-off worked is decided from telemetry below, in the order motors, airborne,
    // finished.
    vehicle->flightController->startTakeoffSync(timeout);

    if (!motorStartedCheck()) {
        say("Takeoff failed. Motors are not spinning.\n");
        teardownSubscription(kPackage, timeout);
        return false;
    }
    say("Motors spinning...\n");
    if (!takeOffInAirCheck()) {
        say("Takeoff failed. Aircraft is still on the ground, but the motors are spinning.\n");
        teardownSubscription(kPackage, timeout);
        return false;
    }
    say("Ascending...\n");
    const bool finished = takeoffFinishedCheck();
    if (finished) {
        say("Successful takeoff!\n");
    } else {
        say("Takeoff finished, but the aircraft is in an unexpected mode. Please connect Skylet.\n");
    }
    teardownSubscription(kPackage, timeout);
    return finished;
}

// Returns true once position and yaw have been within their thresholds for 2 seconds in total, and
// false when 40 seconds of cycles run out first. The offset counts from the position read just
// before the loop: x north, y east and z up, in metres.
bool FlightSample::moveByPositionOffset(const Telemetry::Vector3f &offsetDesired, float yawDesiredInDeg,
                                        float posThresholdInM, float yawThresholdInDeg) {
    if (vehicle == nullptr || vehicle->flightController == nullptr || vehicle->control == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    const int timeoutInMilSec = 40000;
    const int controlFreqInHz = 50;
    // 1000 / 50 gives 20 ms a cycle, which makes the two limits below 200 ms outside and 2000 ms
    // inside the bounds. Another frequency changes both times, since they are fixed numbers of
    // cycles.
    const int cycleTimeInMs = 1000 / controlFreqInHz;
    const int outOfControlBoundsTimeLimit = 10 * cycleTimeInMs;
    const int withinControlBoundsTimeReqmt = 100 * cycleTimeInMs;
    const float speedFactor = 2;

    Telemetry::TopicName topics[] = {Telemetry::TOPIC_QUATERNION, Telemetry::TOPIC_GPS_FUSED,
                                     Telemetry::TOPIC_HEIGHT_FUSION};
    if (!setUpSubscription(kPackage, controlFreqInHz, topics, 3, 1)) {
        return false;
    }
    // Gives telemetry a second to arrive. The origin is read next, and a value from before the
    // first update would shift the whole target.
    sleepMs(1000);

    const Telemetry::GPSFused originGps = vehicle->subscribe->getValue<Telemetry::TOPIC_GPS_FUSED>();
    // The subscribed height, the same source the loop steers by.
    const float originHeight = vehicle->subscribe->getValue<Telemetry::TOPIC_HEIGHT_FUSION>();

    // These modes fix the meaning of the command values in the loop, so changing one of them means
    // changing the matching value too.
    FlightController::JoystickMode mode = {FlightController::HorizontalLogic::HORIZONTAL_POSITION,
                                           FlightController::VerticalLogic::VERTICAL_POSITION,
                                           FlightController::YawLogic::YAW_ANGLE,
                                           FlightController::HorizontalCoordinate::HORIZONTAL_GROUND,
                                           FlightController::StableMode::STABLE_ENABLE};
    vehicle->flightController->setJoystickMode(mode);

    int elapsedTimeInMs = 0;
    int withinBoundsCounter = 0;
    int outOfBounds = 0;
    while (elapsedTimeInMs < timeoutInMilSec) {
        const Telemetry::GPSFused currentGps = vehicle->subscribe->getValue<Telemetry::TOPIC_GPS_FUSED>();
        const Telemetry::Quaternion quaternion = vehicle->subscribe->getValue<Telemetry::TOPIC_QUATERNION>();
        const float yawInRad = quaternionToEulerAngle(quaternion).z;

        const Telemetry::Vector3f localOffset = localOffsetFromGpsOffset(currentGps, originGps);
        const Telemetry::Vector3f remaining = vector3FSub(offsetDesired, localOffset);

        // x and y are the distance still to go, recomputed each cycle, while height and yaw are
        // sent as fixed targets. With 5 m left on an axis the limit sends 2; the last 2 m are sent
        // as they are.
        float xCmd = remaining.x;
        float yCmd = remaining.y;
        horizCommandLimit(speedFactor, xCmd, yCmd);
        FlightController::JoystickCommand command = {xCmd, yCmd, offsetDesired.z + originHeight, yawDesiredInDeg};
        vehicle->flightController->setJoystickCommand(command);
        vehicle->flightController->joystickAction();

        // The distance includes height, and both tests are strict. Remainders of 0.3, 0.4 and 0 m
        // make 0.5 m, which is inside the default 0.8.
        if (vectorNorm(remaining) < posThresholdInM &&
            std::fabs(yawInRad / kDegToRad - yawDesiredInDeg) < yawThresholdInDeg) {
            withinBoundsCounter += cycleTimeInMs;
        } else if (withinBoundsCounter != 0) {
            // Time outside counts only after the target has been reached. Ten such cycles make 200
            // ms and are tolerated; the eleventh makes 220 and restarts both counters. They need
            // not be consecutive, as coming back inside does not clear this counter.
            outOfBounds += cycleTimeInMs;
        }
        if (outOfBounds > outOfControlBoundsTimeLimit) {
            withinBoundsCounter = 0;
            outOfBounds = 0;
        }
        if (withinBoundsCounter >= withinControlBoundsTimeReqmt) {
            // Leaving before elapsedTimeInMs grows keeps it under the limit, which is how the code
            // after the loop tells arrival from timeout.
            break;
        }
        sleepMs(cycleTimeInMs);
        // Only the sleeps are counted, so 40000 ms means 2000 cycles and the real time is somewhat
        // longer.
        elapsedTimeInMs += cycleTimeInMs;
    }

    // Brakes for 100 cycles of 20 ms, about 2 seconds, after arrival and timeout alike, so that a
    // joystick command is not the last thing sent.
    for (int i = 0; i < 100; ++i) {
        vehicle->control->emergencyBrake();
        sleepMs(cycleTimeInMs);
    }

    if (elapsedTimeInMs < timeoutInMilSec) {
        teardownSubscription(kPackage, 1);
        return true;
    }
    say("Task timeout!\n");
    teardownSubscription(kPackage, 1);
    return false;
}

// Waits up to about 2 seconds for the display mode to become the given one. The first reading and
// the 19 after it can succeed; the one after the twentieth sleep only feeds the error message.
bool FlightSample::checkActionStarted(uint8_t mode) {
    int waits = 0;
    uint8_t current = vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>();
    while (current != mode && waits < 20) {
        ++waits;
        sleepMs(100);
        current = vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>();
    }
    if (waits >= 20) {
        ULKA_ERROR("Start actions mode %d failed, current DISPLAYMODE is: %d ...", mode, current);
        return false;
    }
    ULKA_STATUS("DISPLAYMODE: %d ...", mode);
    return true;
}

// Runs three stages: going home, landing until the ground is near, and the confirmed final
// descent. Each must show its display mode within the limit of checkActionStarted, but the waits
// for a stage to end have no time limit.
bool FlightSample::goHomeAndConfirmLanding(int timeout) {
    if (vehicle == nullptr || vehicle->flightController == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT, Telemetry::TOPIC_STATUS_DISPLAYMODE,
                                     Telemetry::TOPIC_AVOID_DATA, Telemetry::TOPIC_VELOCITY};
    // Going home and landing are watched through these topics; without them nothing is sent.
    if (!setUpSubscription(kPackage, 10, topics, 4, timeout)) {
        ULKA_ERROR("Landing failed. Flight status, display mode and obstacle data cannot be subscribed.");
        return false;
    }
    auto flightStatus = [this] { return vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_FLIGHT>(); };
    auto displayMode = [this] { return vehicle->subscribe->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>(); };
    // Every way out below leaves the package removed.
    auto fail = [this, timeout] {
        teardownSubscription(kPackage, timeout);
        return false;
    };

    ULKA_STATUS("Start go home action");
    ErrorCode::ErrorCodeType ret = vehicle->flightController->startGoHomeSync(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Fail to execute go home action!  Error code: %llx\n", static_cast<unsigned long long>(ret));
        return fail();
    }
    if (!checkActionStarted(VehicleStatus::MODE_NAVI_GO_HOME)) {
        return fail();
    }
    while (displayMode() == VehicleStatus::MODE_NAVI_GO_HOME && flightStatus() == VehicleStatus::IN_AIR) {
        sleepMs(1000);
    }
    ULKA_STATUS("Finished go home action");
    ULKA_STATUS("Start landing action");
    // No landing command is sent before this; the aircraft has to enter landing mode by itself
    // after going home.
    if (!checkActionStarted(VehicleStatus::MODE_AUTO_LANDING)) {
        ULKA_ERROR("Fail to execute Landing action!");
        return fail();
    }
    while (displayMode() == VehicleStatus::MODE_AUTO_LANDING && flightStatus() == VehicleStatus::IN_AIR) {
        const Telemetry::RelativePosition avoid = vehicle->subscribe->getValue<Telemetry::TOPIC_AVOID_DATA>();
        sleepMs(1000);
        // A reading of 0.70 with downHealth 1 ends the wait, while 0.65 and 0.75 themselves do
        // not. It was taken before the sleep, so the confirmation goes out about a second after
        // it.
        if (avoid.down > 0.65f && avoid.down < 0.75f && avoid.downHealth == 1) {
            break;
        }
    }
    ULKA_STATUS("Finished landing action");
    ULKA_STATUS("Start confirm Landing and avoid ground action");
    ret = vehicle->flightController->startConfirmLandingSync(timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        ULKA_ERROR("Fail to execute confirm landing avoid ground action! Error code: %llx\n ",
                   static_cast<unsigned long long>(ret));
        return fail();
    }
    // This is the mode the landing stage already used, so the check passes at once if the aircraft
    // has stayed in it.
    if (!checkActionStarted(VehicleStatus::MODE_AUTO_LANDING)) {
        return fail();
    }
    while (displayMode() == VehicleStatus::MODE_AUTO_LANDING && flightStatus() == VehicleStatus::IN_AIR) {
        sleepMs(1000);
    }
    ULKA_STATUS("Finished force Landing and avoid ground action");

    const uint8_t mode = displayMode();
    if (mode == VehicleStatus::MODE_P_GPS || mode == VehicleStatus::MODE_ATTITUDE) {
        ULKA_STATUS("Successful landing!");
        teardownSubscription(kPackage, timeout);
        return true;
    }
    ULKA_ERROR("Landing finished, but the aircraft is in an unexpected mode. Please connect Tunedesk.");
    teardownSubscription(kPackage, timeout);
    return false;
}

ErrorCode::ErrorCodeType FlightSample::setGoHomeAltitude(FlightController::GoHomeHeight altitude, int timeout) {
    if (vehicle == nullptr || vehicle->flightController == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return ErrorCode::SysCommonErr::InstInitParamInvalid;
    }
    ErrorCode::ErrorCodeType ret = vehicle->flightController->setGoHomeAltitudeSync(altitude, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) {
        // The log shows the low 32 bits, so 0x100000002 would print as 2; the caller still gets
        // the whole code.
        ULKA_STATUS("Set go home altitude failed, ErrorCode is:%8x", static_cast<unsigned>(ret & 0xFFFFFFFF));
    } else {
        ULKA_STATUS("Set go home altitude successfully,altitude is: %d", altitude);
    }
    return ret;
}

// Subscribes, waits, copies both values and removes the package again. The output arguments are
// written only on the path that returns true.
bool FlightSample::getHomeLocation(Telemetry::HomeLocationSetStatus &homeLocationSetStatus,
                                   Telemetry::HomeLocationData &homeLocationInfo, int responseTimeout) {
    if (vehicle == nullptr || vehicle->subscribe == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return false;
    }
    ACK::ErrorCode ack = vehicle->subscribe->verify(responseTimeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, __func__);
        return false;
    }
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_HOME_POINT_SET_STATUS, Telemetry::TOPIC_HOME_POINT_INFO};
    if (!vehicle->subscribe->initPackageFromTopicList(kPackage, 2, topics, false, 1)) {
        return false;
    }
    ack = vehicle->subscribe->startPackage(kPackage, responseTimeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        ACK::getErrorCodeMessage(ack, __func__);
        vehicle->subscribe->removePackage(kPackage, responseTimeout);
        return false;
    }
    // At one update a second, two seconds leave time for data to arrive before it is read.
    sleepMs(2000);
    homeLocationSetStatus = vehicle->subscribe->getValue<Telemetry::TOPIC_HOME_POINT_SET_STATUS>();
    homeLocationInfo = vehicle->subscribe->getValue<Telemetry::TOPIC_HOME_POINT_INFO>();
    ack = vehicle->subscribe->removePackage(kPackage, responseTimeout);
    if (ACK::getError(ack) != ACK::SUCCESS) {
        // The values are already copied, so a failed removal is reported without making the result
        // false.
        ULKA_ERROR("Error unsubscription; please restart the drone/FC to get back to a clean state.");
    }
    return true;
}

ErrorCode::ErrorCodeType FlightSample::setNewHomeLocation(int timeout) {
    // Starts as a failure so that the paths that send no command return it unchanged.
    ErrorCode::ErrorCodeType ret = ErrorCode::FlightControllerErr::SetHomeLocationErr::Fail;
    if (vehicle == nullptr || vehicle->flightController == nullptr) {
        ULKA_ERROR("vehicle haven't been initialized");
        return ret;
    }
    Telemetry::HomeLocationSetStatus status{};
    Telemetry::HomeLocationData info{};
    // The home point is moved only when the status reads 1. The query blocks for about 2 seconds
    // and asks for its package to be removed before the command goes out.
    if (getHomeLocation(status, info, timeout) && status.status == 1) {
        ret = vehicle->flightController->setHomeLocationUsingCurrentAircraftLocationSync(timeout);
        if (ret != ErrorCode::SysCommonErr::Success) {
            ULKA_STATUS("Set new home location failed, ErrorCode is:%8x", static_cast<unsigned>(ret & 0xFFFFFFFF));
        } else {
            ULKA_STATUS("Set new home location successfully");
        }
    }
    return ret;
}

// Limits each axis by itself and keeps its sign: with factor 2, (5, -1) becomes (2, -1). The
// direction can therefore turn while an axis is limited.
void FlightSample::horizCommandLimit(float speedFactor, float &commandX, float &commandY) {
    if (std::fabs(commandX) > speedFactor) {
        commandX = signOfData(commandX) * speedFactor;
    }
    if (std::fabs(commandY) > speedFactor) {
        commandY = signOfData(commandY) * speedFactor;
    }
}

// Returns radians, x from asin and y and z from atan2. A quarter turn about the vertical axis, q0
// = q3 = 0.7071, makes t0 about 0 and t1 about 1, so z is about 1.571.
Telemetry::Vector3f FlightSample::quaternionToEulerAngle(const Telemetry::Quaternion &quat) {
    const float q2sqr = quat.q2 * quat.q2;
    const float t0 = -2.0f * (q2sqr + quat.q3 * quat.q3) + 1.0f;
    const float t1 = 2.0f * (quat.q1 * quat.q2 + quat.q0 * quat.q3);
    float t2 = -2.0f * (quat.q1 * quat.q3 - quat.q0 * quat.q2);
    const float t3 = 2.0f * (quat.q2 * quat.q3 + quat.q0 * quat.q1);
    const float t4 = -2.0f * (quat.q1 * quat.q1 + q2sqr) + 1.0f;
    // Rounding can push t2 slightly past 1 or -1, where asin would return NaN.
    t2 = t2 > 1.0f ? 1.0f : t2;
    t2 = t2 < -1.0f ? -1.0f : t2;
    Telemetry::Vector3f out;
    out.x = static_cast<float>(std::asin(static_cast<double>(t2)));
    out.y = static_cast<float>(std::atan2(static_cast<double>(t3), static_cast<double>(t4)));
    out.z = static_cast<float>(std::atan2(static_cast<double>(t1), static_cast<double>(t0)));
    return out;
}

// Treats the ground as flat around the origin, which suits short distances. Latitude and longitude
// must be in radians.
Telemetry::Vector3f FlightSample::localOffsetFromGpsOffset(const Telemetry::GPSFused &target,
                                                           const Telemetry::GPSFused &origin) {
    Telemetry::Vector3f out;
    const double deltaLon = target.longitude - origin.longitude;
    const double deltaLat = target.latitude - origin.latitude;
    out.x = static_cast<float>(deltaLat * kEarthRadius);
    // Meridians draw together towards the poles, hence the cosine. A difference of 0.000001 rad is
    // about 6.38 m of latitude, but at latitude 1.0472 rad only about 3.19 m of longitude.
    out.y = static_cast<float>(deltaLon * kEarthRadius * std::cos(target.latitude));
    out.z = target.altitude - origin.altitude;
    return out;
}

Telemetry::Vector3f FlightSample::vector3FSub(const Telemetry::Vector3f &vectorA, const Telemetry::Vector3f &vectorB) {
    Telemetry::Vector3f out;
    out.x = vectorA.x - vectorB.x;
    out.y = vectorA.y - vectorB.y;
    out.z = vectorA.z - vectorB.z;
    return out;
}

float32_t FlightSample::vectorNorm(Telemetry::Vector3f v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Zero counts as positive, so the result is never 0.
int FlightSample::signOfData(float data) { return data < 0 ? -1 : 1; }

}  // namespace ULKA
}  // namespace KRO
