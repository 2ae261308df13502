// A Vehicle on a real link to the simulated aircraft: the Linux tables, the aircraft on
// pseudo-terminals, the link core on its serial line and (optionally) its USB ACM line and the
// two bulk channels, and a Vehicle that has not run its start-up unless asked to.
//
// A folder's own bench derives from this one to add the aircraft's services it needs; the hooks
// run at the points where such a service is started and stopped. A derived destructor calls
// stop() first, so that its hooks run while it still exists.
#ifndef ULKA_TESTS_SUPPORT_SIM_BENCH_H
#define ULKA_TESTS_SUPPORT_SIM_BENCH_H

#include <chrono>
#include <memory>
#include <vector>

#include "link/linker.h"
#include "sim/aircraft.h"
#include "sim/firewall_peer.h"
#include "support/linux_tables.h"
#include "vehicle/vehicle.h"

namespace ulka_test {

namespace sim = KRO::ULKA::sim;

struct SimBenchOptions {
    sim::Model model = sim::Model::kx07v2();
    bool acmLine = true;  // the aircraft offers the USB ACM line
    bool openAcm = true;  // the link opens it at start
    // The aircraft's firewall, when the model has one and the link opens the ACM line at start,
    // so that a start-up does not wait out the firewall's bound.
    bool firewall = false;
    // The live-view and advanced-sensing bulk channels and their receive tasks, opened as the
    // facade opens them on a KX09.
    bool bulk = false;
    // The Vehicle's version handshake as the last step; a failed one fails start().
    bool handshake = false;
    // The Linux tables registered (once per process) before the aircraft starts.
    unsigned tables = kUart | kOsal;
    // The link opens the aircraft's serial line at start; a module that talks over the USB ACM
    // line alone is tested without it.
    bool serialLine = true;
    // The sender id the Linker starts with.
    uint8_t senderId = ULKA_COMMAND_PC_DEVICE_ID;
    // False: a link core without a Vehicle.
    bool withVehicle = true;
    // False: the tables, the aircraft and its firewall only, for a test that brings its link up
    // its own way (LinuxSetup) and stops it before the bench goes, since the bench's Linker
    // stops the process-wide link core too.
    bool link = true;
};

class SimBench {
public:
    explicit SimBench(SimBenchOptions options = {});
    virtual ~SimBench();
    SimBench(const SimBench &) = delete;
    SimBench &operator=(const SimBench &) = delete;

    // Tables, aircraft, link, Vehicle; false (with a test failure) when a step fails.
    bool start();
    // Opens the USB ACM channel (for a bench started without it).
    bool openAcm();
    // Vehicle, link, then aircraft; once, the later calls do nothing.
    void stop();

    // Every copy of a command's requests the aircraft received, resends included.
    std::vector<sim::Frame> copies(const sim::CommandKey &key) const;
    // One request per sequence number and receiver; the other copies are resends.
    std::vector<sim::Frame> requests(const sim::CommandKey &key) const;
    // Waits until at least n requests (as requests() counts them) have arrived.
    std::vector<sim::Frame> waitRequests(const sim::CommandKey &key, size_t n, std::chrono::milliseconds timeout) const;
    // Waits until at least n copies have arrived: a call that gave up on its last try returns
    // while that try may still be on its way to the aircraft's reader.
    std::vector<sim::Frame> waitCopies(const sim::CommandKey &key, size_t n, std::chrono::milliseconds timeout) const;
    // Forgets what the aircraft received and sent so far. Each open line is settled first: a
    // resend an answered call had already written, still on its way to the aircraft, would
    // otherwise count as sent after.
    void clearLog();

    SimBenchOptions options;
    sim::Aircraft aircraft;
    std::unique_ptr<sim::FirewallPeer> firewall;
    KRO::ULKA::Linker linker{options.senderId};
    std::unique_ptr<KRO::ULKA::Vehicle> vehicle;

protected:
    // After the aircraft (and its firewall) started, before the link core does.
    virtual void aircraftStarted() {}
    // After the Vehicle is gone, before the link core stops.
    virtual void linkStopping() {}
    // After the link core stopped, before the firewall and the aircraft do.
    virtual void linkStopped() {}

private:
    bool stopped_ = false;
};

// Copies grouped by request (sequence number and receiver: a resend keeps both), in the order the
// requests first arrived.
std::vector<std::vector<sim::Frame>> byRequest(const std::vector<sim::Frame> &copies);

}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_SIM_BENCH_H
