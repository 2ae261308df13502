// A Vehicle on a real link to the simulated aircraft: the Linux tables, the link core, the
// flight-controller serial line and (optionally) the USB ACM line over pseudo-terminals.
#ifndef ULKA_TESTS_SIM_VEHICLE_FIXTURE_H
#define ULKA_TESTS_SIM_VEHICLE_FIXTURE_H

#include <chrono>
#include <memory>
#include <vector>

#include "link/linker.h"
#include "sim/aircraft.h"
#include "sim/firewall_peer.h"
#include "vehicle/vehicle.h"

namespace vehicle_test {

namespace sim = KRO::ULKA::sim;

struct SimVehicleOptions {
    sim::Model model = sim::Model::kx07v2();
    bool acmLine = true;     // the aircraft offers the USB ACM line
    bool openAcm = true;     // the link opens it
    // A KX09 whose ACM line the link opens at start gets the aircraft's firewall, so the
    // start-up does not wait out the firewall's bound.
    bool firewall = true;
};

class SimVehicle {
public:
    explicit SimVehicle(SimVehicleOptions options = {});
    ~SimVehicle();

    // Starts the aircraft and the link; false (with a test failure) when either fails.
    bool start();
    // Opens the USB ACM channel later (for tests of what happens before it is up).
    bool openAcm();

    // Requests of one command received by the aircraft.
    std::vector<sim::Frame> requests(const sim::CommandKey &key) const;

    SimVehicleOptions options;
    sim::Aircraft aircraft;
    std::unique_ptr<sim::FirewallPeer> firewall;
    KRO::ULKA::Linker linker{42};
    std::unique_ptr<KRO::ULKA::Vehicle> vehicle;
};

}  // namespace vehicle_test

#endif
