/*
 * Brings up a simulated aircraft, a link core and a Vehicle in that order, and takes them down in
 * reverse. start() returns at the first step that fails, and stop() also clears up after such a
 * partial start. The query methods filter the aircraft's log of received frames by command, and
 * byRequest() folds resends together so that requests and copies can be counted apart.
 */
#include "support/sim_bench.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>

#include "sim/sensing_peer.h"

namespace ulka_test {

namespace {
sim::Aircraft::Options aircraftOptions(const SimBenchOptions &o) {
    sim::Aircraft::Options a;
    a.model = o.model;
    a.acm = o.acmLine;
    return a;
}
}  // namespace

// The members are initialised in the order of their declaration, so `options` has to stay ahead of
// `linker`, whose initialiser reads the sender id from it.
SimBench::SimBench(SimBenchOptions o) : options(o), aircraft(aircraftOptions(o)) {}

// By now a derived part is already destroyed, so the hooks called from here are the empty ones of
// this class.
SimBench::~SimBench() { stop(); }

void SimBench::stop() {
    if (stopped_) return;
    // Set before the teardown, so a hook that calls stop() returns at once instead of starting it
    // again.
    stopped_ = true;
    // The Vehicle was built on a pointer to `linker` and must be gone before the link core stops.
    vehicle.reset();
    linkStopping();
    linker.deinit();
    linkStopped();
    firewall.reset();
    aircraft.stop();
}

bool SimBench::start() {
    registerLinuxTablesOnce(options.tables);
    std::string error;
    if (!aircraft.start(&error)) {
        ADD_FAILURE() << "aircraft: " << error;
        return false;
    }
    // The peer runs only when all four conditions hold; with the ACM line left closed at start,
    // none is created.
    if (options.firewall && options.acmLine && options.openAcm && sim::hasFirewall(options.model)) {
        firewall = std::make_unique<sim::FirewallPeer>(aircraft, sim::FirewallPeer::Options{});
    }
    aircraftStarted();
    if (!options.link) return true;
    if (!linker.init()) {
        ADD_FAILURE() << "link core did not start";
        return false;
    }
    if (options.serialLine && !linker.addUartChannel(aircraft.serialPath().c_str(), 921600, FC_UART_CHANNEL_ID)) {
        ADD_FAILURE() << "serial channel did not open";
        return false;
    }
    if (options.acmLine && options.openAcm && !openAcm()) return false;
    if (options.bulk) {
        // The || chain ends at the first failure, and each channel is added before the task that
        // serves it is created.
        if (!linker.addUSBBulkChannel(0x001F, 0x2CA3, 3, sim::kLiveViewEpIn, sim::kLiveViewEpOut,
                                      USB_BULK_LIVEVIEW_CHANNEL_ID) ||
            !linker.createLiveViewTask() ||
            !linker.addUSBBulkChannel(0x001F, 0x2CA3, 6, sim::kSensingEpIn, sim::kSensingEpOut,
                                      USB_BULK_ADVANCED_SENSING_CHANNEL_ID) ||
            !linker.createAdvancedSensingTask()) {
            ADD_FAILURE() << "bulk channels did not open";
            return false;
        }
    }
    if (!options.withVehicle) return true;
    vehicle.reset(new KRO::ULKA::Vehicle(&linker));
    if (options.handshake && !vehicle->initVersion()) {
        ADD_FAILURE() << "no version handshake";
        return false;
    }
    return true;
}

bool SimBench::openAcm() {
    if (!linker.addUartChannel(aircraft.acmPath().c_str(), 921600, USB_ACM_CHANNEL_ID)) {
        ADD_FAILURE() << "USB ACM channel did not open";
        return false;
    }
    return true;
}

std::vector<sim::Frame> SimBench::copies(const sim::CommandKey &key) const {
    std::vector<sim::Frame> out;
    for (const sim::Frame &f : aircraft.received())
        if (f.isRequest(key.link, key.cmdSet, key.cmdId)) out.push_back(f);
    return out;
}

std::vector<sim::Frame> SimBench::requests(const sim::CommandKey &key) const {
    std::vector<sim::Frame> out;
    // byRequest() creates a group only together with its first frame, so front() has an element to
    // return.
    for (const auto &group : byRequest(copies(key))) out.push_back(group.front());
    return out;
}

std::vector<sim::Frame> SimBench::waitRequests(const sim::CommandKey &key, size_t n,
                                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = requests(key);
        // After the timeout the requests found so far are returned, so the caller has to check the
        // size.
        if (r.size() >= n || std::chrono::steady_clock::now() > deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<sim::Frame> SimBench::waitCopies(const sim::CommandKey &key, size_t n,
                                             std::chrono::milliseconds timeout) const {
    return aircraft.waitForCount(sim::requestOf(key), n, timeout);
}

void SimBench::clearLog() {
    for (sim::Link link : {sim::Link::Serial, sim::Link::Acm}) {
        // Only open lines are settled; a bench without the ACM line passes over it.
        if (aircraft.linkOpen(link)) {
            EXPECT_TRUE(aircraft.settle(link, std::chrono::seconds(10))) << sim::linkName(link) << " did not settle";
        }
    }
    aircraft.clearLog();
}

std::vector<std::vector<sim::Frame>> byRequest(const std::vector<sim::Frame> &copies) {
    std::vector<std::vector<sim::Frame>> groups;
    std::map<std::pair<uint16_t, uint8_t>, size_t> index;
    for (const sim::Frame &f : copies) {
        // emplace keeps an existing entry, so a resend finds its group's index, while a new key
        // gets the index of the group added next. Sequence numbers 5, 6, 5 to one receiver give
        // two groups, of two frames and one.
        const auto at = index.emplace(std::make_pair(f.seq, f.receiver), groups.size());
        if (at.second) groups.emplace_back();
        groups[at.first->second].push_back(f);
    }
    return groups;
}

}  // namespace ulka_test
