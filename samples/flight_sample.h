// FlightSample: flying from the companion computer while watching telemetry.
//
//   FlightSample sample(vehicle);            // the vehicle holds control authority
//   if (sample.monitoredTakeoff(1)) {
//       sample.moveByPositionOffset({5, 5, 2}, 30, 0.5f, 1.0f);
//       sample.goHomeAndConfirmLanding(1);
//   }
//
// Every operation blocks until it ends. The operations that watch telemetry subscribe package
// 0 and remove it again on every way out; when the subscription cannot be made they fail
// without commanding anything, since flying blind is worse than not flying.
#ifndef ULKA_SAMPLES_FLIGHT_SAMPLE_H
#define ULKA_SAMPLES_FLIGHT_SAMPLE_H

#include <cstdint>

#include "flight/flight_controller.h"
#include "vehicle/error_code.h"
#include "vehicle/telemetry_topics.h"
#include "vehicle/telemetry_types.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class FlightSample {
public:
    explicit FlightSample(Vehicle *vehicle);
    ~FlightSample();

    bool monitoredTakeoff(int timeout = 1);
    bool moveByPositionOffset(const Telemetry::Vector3f &offsetDesired, float yawDesiredInDeg,
                              float posThresholdInM = 0.8f, float yawThresholdInDeg = 1.0f);
    bool goHomeAndConfirmLanding(int timeout = 1);
    ErrorCode::ErrorCodeType setGoHomeAltitude(FlightController::GoHomeHeight altitude, int timeout = 1);
    ErrorCode::ErrorCodeType setNewHomeLocation(int timeout = 1);
    bool getHomeLocation(Telemetry::HomeLocationSetStatus &homeLocationSetStatus,
                         Telemetry::HomeLocationData &homeLocationInfo, int responseTimeout = 1);

    bool setUpSubscription(int pkgIndex, int freq, Telemetry::TopicName *topicList, uint8_t topicSize,
                           int timeout = 1);
    bool teardownSubscription(const int pkgIndex, int timeout = 1);

    bool checkActionStarted(uint8_t mode);
    bool motorStartedCheck();
    bool takeOffInAirCheck();
    bool takeoffFinishedCheck();

    static void horizCommandLimit(float speedFactor, float &commandX, float &commandY);
    static Telemetry::Vector3f quaternionToEulerAngle(const Telemetry::Quaternion &quat);
    static Telemetry::Vector3f localOffsetFromGpsOffset(const Telemetry::GPSFused &target,
                                                        const Telemetry::GPSFused &origin);
    static Telemetry::Vector3f vector3FSub(const Telemetry::Vector3f &vectorA, const Telemetry::Vector3f &vectorB);
    static float32_t vectorNorm(Telemetry::Vector3f v);
    static int signOfData(float data);

private:
    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_FLIGHT_SAMPLE_H
