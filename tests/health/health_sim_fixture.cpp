/*
 * Brings up a simulated vehicle for the health tests and reads back what health monitoring
 * printed. start() has to come first, because it creates the service that the flight-status calls
 * write to. subscribeFlightStatus() then starts the telemetry package from which setFlightStatus()
 * reads its confirmation. The free functions work on captured output alone: they pick out the
 * alarm lines, build the expected ones and wait for a given number.
 */
#include "health/health_sim_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include "ulka/ulka.h"
#include "vehicle/data_subscription.h"
#include "vehicle/vehicle.h"

namespace health_test {

using namespace KRO::ULKA;

namespace {
vehicle_test::SimVehicleOptions kx09() {
    vehicle_test::SimVehicleOptions o;
    o.model = sim::Model::kx09();
    return o;
}

// Polls the subscribed topic every 10 ms for up to three seconds, since telemetry arrives some
// time after the aircraft's status changes. The vehicle's subscribe pointer must not be null here.
bool readsStatus(Vehicle &v, uint8_t status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (v.subscribe->getValue<Telemetry::TOPIC_STATUS_FLIGHT>() == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

HealthBench::HealthBench(sim::HealthService::Options service) : bench(kx09()), serviceOptions(service) {}

// The vehicle is destroyed first, while the link and the simulated service it talks to still
// exist. The service goes before the bench member, whose aircraft it was built on.
HealthBench::~HealthBench() {
    bench.vehicle.reset();
    bench.linker.deinit();
    service.reset();
}

bool HealthBench::start() {
    registerVehicleModules();
    if (!bench.start()) return false;
    // The service is attached between the bench's start and the vehicle's start-up, so it is
    // already in place when functionalSetUp() runs.
    service = std::make_unique<sim::HealthService>(bench.aircraft, serviceOptions);
    if (bench.vehicle->functionalSetUp() != 0) {
        ADD_FAILURE() << "the KX09 start-up failed";
        return false;
    }
    if (hms() == nullptr) {
        ADD_FAILURE() << "no health monitoring after the start-up";
        return false;
    }
    return true;
}

bool HealthBench::subscribeFlightStatus(sim::FlightStatus status) {
    service->setFlightStatus(status);
    Vehicle &v = *bench.vehicle;
    if (v.subscribe == nullptr) {
        ADD_FAILURE() << "no subscription";
        return false;
    }
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT};
    if (!v.subscribe->initPackageFromTopicList(0, 1, topics, false, 50) ||
        ACK::getError(v.subscribe->startPackage(0, 1)) != ACK::SUCCESS) {
        ADD_FAILURE() << "the flight-status package did not start";
        return false;
    }
    if (!readsStatus(v, status)) {
        // The unary plus promotes the status to an integer, so the message shows a number rather
        // than a character.
        ADD_FAILURE() << "the vehicle never read flight status " << +status;
        return false;
    }
    return true;
}

bool HealthBench::setFlightStatus(sim::FlightStatus status) {
    service->setFlightStatus(status);
    if (!readsStatus(*bench.vehicle, status)) {
        ADD_FAILURE() << "the vehicle never read flight status " << +status;
        return false;
    }
    return true;
}

void HealthBench::destroyHms() {
    delete bench.vehicle->kroHms;
    // Clearing the pointer makes hms() return null from here on and keeps the deleted object from
    // being reached through the vehicle.
    bench.vehicle->kroHms = nullptr;
}

KROHMS *HealthBench::hms() const { return bench.vehicle ? bench.vehicle->kroHms : nullptr; }

std::vector<std::string> alarmLines(const vehicle_test::LiveStdout &out) {
    std::vector<std::string> lines;
    for (const std::string &m : out.messages("STATUS"))
        if (m.rfind("TimeStamp: ", 0) == 0) lines.push_back(m);
    return lines;
}

// Ground texts follow "Info:" directly, while airLine() puts a space after the colon, so an exact
// comparison tells the two apart.
std::string groundLine(uint32_t ts, const std::string &text) { return "TimeStamp: " + std::to_string(ts) + ".Info:" + text; }

std::string airLine(uint32_t ts, const std::string &text) { return "TimeStamp: " + std::to_string(ts) + ".Info: " + text; }

bool waitForAlarmLines(const vehicle_test::LiveStdout &out, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The count is checked before the deadline, so even a zero timeout looks at the log once.
        if (alarmLines(out).size() >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace health_test
