/*
 * Puts simulated cameras, gimbals and a payload device on the shared aircraft bench, and gives
 * tests ways to count what was sent and logged. The camera layout goes into the model before the
 * base bench is built; the services then attach to the aircraft it owns, and start() is left to
 * the test. The log helpers read captured output afresh on each call.
 */
#include "payload/payload_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/log_line.h"
#include "support/linux_tables.h"

namespace payload_test {

void registerLinuxTables() { ulka_test::registerLinuxTablesOnce(ulka_test::kOsal | ulka_test::kUart); }

sim::Model withCameras(sim::Model model) {
    model.cameras[0] = sim::CameraInfo{"ulka-sim-cam", {1, 2, 3, 4}};
    model.cameras[1] = sim::CameraInfo{"vk355-sim", {2, 0, 10, 255}};
    model.cameras[2].reset();
    return model;
}

namespace {
// Runs before the Bench members exist, as its result is the argument of the base class
// constructor.
ulka_test::SimBenchOptions optionsFor(const sim::Model &model) {
    ulka_test::SimBenchOptions o;
    o.model = withCameras(model);
    return o;
}
}  // namespace

Bench::Bench(sim::Model model) : SimBench(optionsFor(model)) {
    cameras = std::make_unique<sim::CameraService>(aircraft);
    gimbals = std::make_unique<sim::GimbalService>(aircraft);
    device = std::make_unique<sim::PayloadDeviceService>(aircraft);
}

// The link and the aircraft stop before the services go.
Bench::~Bench() { stop(); }

void Bench::addLegacyLinker() { vehicle->initLegacyLinker(); }

// Acknowledgements are left out, while repeats of a request count separately.
size_t Bench::cameraCommands() const {
    size_t n = 0;
    for (const sim::Frame &f : aircraft.received())
        if (!f.ack && f.link == sim::Link::Acm && f.cmdSet == 0x02) ++n;
    return n;
}

sim::CommandKey cameraKey(uint8_t cmdId) { return sim::CommandKey{sim::Link::Acm, 0x02, cmdId}; }
sim::CommandKey gimbalKey(uint8_t cmdId) { return sim::CommandKey{sim::Link::Acm, 0x04, cmdId}; }

size_t LiveStdout::count(const std::string &message) const {
    const std::string out = text();
    size_t n = 0, start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without a newline may still be half written, so it waits for a later call.
        if (end == std::string::npos) break;
        ulka_test::logline::Head head;
        std::string line = out.substr(start, end - start);
        if (ulka_test::logline::parse(line, head) && head.message == message) ++n;
        start = end + 1;
    }
    return n;
}

bool LiveStdout::waitFor(const std::string &message, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The log is checked before the deadline, so a message already present succeeds even with a
    // zero timeout.
    while (count(message) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace payload_test
