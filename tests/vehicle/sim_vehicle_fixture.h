// A Vehicle on a real link to the simulated aircraft: the Linux tables, the link core, the
// flight-controller serial line and (optionally) the USB ACM line over pseudo-terminals, as the
// shared bench builds them.
#ifndef ULKA_TESTS_SIM_VEHICLE_FIXTURE_H
#define ULKA_TESTS_SIM_VEHICLE_FIXTURE_H

#include <vector>

#include "support/sim_bench.h"

namespace vehicle_test {

namespace sim = KRO::ULKA::sim;

// The shared bench with the vehicle tests' defaults: a KX09 whose ACM line the link opens at
// start gets the aircraft's firewall, so the start-up does not wait out the firewall's bound.
struct SimVehicleOptions : ulka_test::SimBenchOptions {
    SimVehicleOptions() { firewall = true; }
};

class SimVehicle : public ulka_test::SimBench {
public:
    explicit SimVehicle(SimVehicleOptions options = {}) : SimBench(options) {}

    // Requests of one command received by the aircraft, every copy.
    std::vector<sim::Frame> requests(const sim::CommandKey &key) const { return copies(key); }
};

}  // namespace vehicle_test

#endif
