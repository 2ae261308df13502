// A started KX09 on the simulated aircraft with its health service, and what health
// monitoring's tests read of the log.
#ifndef ULKA_TESTS_HEALTH_SIM_FIXTURE_H
#define ULKA_TESTS_HEALTH_SIM_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "health/kro_hms.h"
#include "sim/health_service.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

namespace health_test {

namespace sim = KRO::ULKA::sim;

class HealthBench {
public:
    explicit HealthBench(sim::HealthService::Options service = {});
    ~HealthBench();

    // Starts the aircraft, the link and the vehicle's start-up with every module; false (with a
    // test failure) when any fails or health monitoring was not created.
    bool start();
    // Runs a package of the flight-status topic, so the in-flight texts can be chosen, and
    // waits until the vehicle reads `status`.
    bool subscribeFlightStatus(sim::FlightStatus status);
    // Sets the aircraft's flight status and waits until the vehicle reads it.
    bool setFlightStatus(sim::FlightStatus status);

    KRO::ULKA::KROHMS *hms() const;
    // Deletes the vehicle's health monitoring, as its teardown does.
    void destroyHms();

    vehicle_test::SimVehicle bench;
    std::unique_ptr<sim::HealthService> service;

private:
    sim::HealthService::Options serviceOptions;
};

// "TimeStamp: ..." lines of the log, in order.
std::vector<std::string> alarmLines(const vehicle_test::LiveStdout &out);
std::string groundLine(uint32_t timeStamp, const std::string &text);
std::string airLine(uint32_t timeStamp, const std::string &text);
// Waits until the log holds at least n alarm lines.
bool waitForAlarmLines(const vehicle_test::LiveStdout &out, size_t n, std::chrono::milliseconds timeout);

}  // namespace health_test

#endif  // ULKA_TESTS_HEALTH_SIM_FIXTURE_H
