/*
 * Puts a Vehicle on a real link to the simulated aircraft. start() builds the chain from the far
 * end: aircraft, firewall peer, link core, serial channel, ACM channel and, last, the Vehicle over
 * the linker; a failed step reports a test failure and returns false with no Vehicle made. The
 * destructor takes the chain apart from the Vehicle down.
 */
#include "sim_vehicle_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "vehicle_fixture.h"

namespace vehicle_test {

namespace {
sim::Aircraft::Options aircraftOptions(const SimVehicleOptions &o) {
    sim::Aircraft::Options a;
    a.model = o.model;
    a.acm = o.acmLine;
    return a;
}
}  // namespace

SimVehicle::SimVehicle(SimVehicleOptions o) : options(o), aircraft(aircraftOptions(o)) {}

SimVehicle::~SimVehicle() {
    // The Vehicle works through the linker and the linker's channels through the aircraft's lines,
    // so each goes before what it uses.
    vehicle.reset();
    linker.deinit();
    firewall.reset();
    aircraft.stop();
}

bool SimVehicle::start() {
    registerLinuxTables();
    std::string error;
    if (!aircraft.start(&error)) {
        ADD_FAILURE() << "aircraft: " << error;
        return false;
    }
    // The peer is ready before a channel opens, so the first request already finds it.
    if (options.firewall && options.acmLine && options.openAcm && sim::hasFirewall(options.model)) {
        firewall = std::make_unique<sim::FirewallPeer>(aircraft, sim::FirewallPeer::Options{});
    }
    if (!linker.init()) {
        ADD_FAILURE() << "link core did not start";
        return false;
    }
    if (!linker.addUartChannel(aircraft.serialPath().c_str(), 921600, FC_UART_CHANNEL_ID)) {
        ADD_FAILURE() << "serial channel did not open";
        return false;
    }
    if (options.acmLine && options.openAcm && !openAcm()) return false;
    vehicle.reset(new KRO::ULKA::Vehicle(&linker));
    return true;
}

bool SimVehicle::openAcm() {
    if (!linker.addUartChannel(aircraft.acmPath().c_str(), 921600, USB_ACM_CHANNEL_ID)) {
        ADD_FAILURE() << "USB ACM channel did not open";
        return false;
    }
    return true;
}

std::vector<sim::Frame> SimVehicle::requests(const sim::CommandKey &key) const {
    std::vector<sim::Frame> out;
    for (const sim::Frame &f : aircraft.received())
        if (f.isRequest(key.link, key.cmdSet, key.cmdId)) out.push_back(f);
    return out;
}

}  // namespace vehicle_test
