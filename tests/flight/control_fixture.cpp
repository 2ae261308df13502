/*
 * Gives the flight tests a live view of the log and a vehicle talking to a simulated aircraft. The
 * ControlBench constructor makes a scratch directory, starts the aircraft, writes UserConfig.txt
 * there and hands it to LinuxSetup; on a failure it stores a reason in error and stops, so a test
 * must check ready() first. The destructor copes with such a half-built bench and takes the parts
 * down from the vehicle to the aircraft.
 */
#include "flight/control_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "flight/control.h"
#include "link/linker.h"
#include "platform/linux/linux_setup.h"
#include "support/log_line.h"
#include "vehicle/vehicle.h"

namespace flight_test {

namespace sim = KRO::ULKA::sim;

std::vector<std::string> LiveStdout::lines() const {
    std::vector<std::string> lines;
    const std::string out = text();
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            break;  // a line still being written
        }
        lines.push_back(ulka_test::logline::describe(out.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

size_t LiveStdout::count(const std::string &line) const {
    size_t n = 0;
    for (const auto &l : lines()) {
        n += l == line ? 1 : 0;
    }
    return n;
}

// Waits for at least the given number of lines, not an exact one. The lines are counted before the
// deadline is looked at, so one already logged is found even with a timeout of 0.
bool LiveStdout::waitFor(const std::string &line, std::chrono::milliseconds timeout, size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(line) < times) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {
ulka_test::SimBenchOptions benchOptions(const sim::Model &model) {
    ulka_test::SimBenchOptions o;
    o.model = model;
    o.firewall = true;
    o.tables = 0;  // LinuxSetup's own
    o.link = false;
    return o;
}
}  // namespace

ControlBench::ControlBench(const sim::Model &model) : SimBench(benchOptions(model)) {
    char tmpl[] = "/tmp/ulka-flight-XXXXXX";
    const char *made = ::mkdtemp(tmpl);
    if (made == nullptr) {
        error = "mkdtemp failed";
        return;
    }
    dir = made;
    std::string config;
    if (!start()) {
        error = "the aircraft did not start";
        return;
    }
    if (!aircraft.writeUserConfig(dir, &config, &error)) {
        return;
    }
    // The tasks and the handshake answer the aircraft this line belongs to.
    aircraft.setAnswerData(cmdkey::kTask, {0x00});
    aircraft.setAnswerData(cmdkey::kSetArm, {0x00});
    aircraft.setAnswerData(cmdkey::kKillSwitch, {0x00});

    std::string program = "control_test";
    std::string option = "--config-file";
    // Laid out like main's arguments: three entries and a closing null. They point into the
    // strings above, which must stay alive while LinuxSetup reads them.
    char *argv[] = {program.data(), option.data(), config.data(), nullptr};
    try {
        setup = new KRO::ULKA::LinuxSetup(3, argv, false);
    } catch (const std::exception &e) {
        error = e.what();
        return;
    }
    vehicle = setup->getVehicle();
    control = vehicle != nullptr ? vehicle->control : nullptr;
    if (!ready()) {
        error = "the vehicle did not start";
    }
}

ControlBench::~ControlBench() {
    if (vehicle != nullptr) {
        // One exchange that the receive task completes: whatever callbacks it ran before are
        // then over, so the vehicle can go.
        aircraft.clearFaults();
        // A test may have removed or replaced answers, and without a proper one the exchange below
        // would not be completed by a reply.
        aircraft.restoreDefaultAnswers();
        vehicle->getDroneVersion(1000);
    }
    if (setup != nullptr) {
        // Read before setup is deleted, since the pointer lives in it.
        KRO::ULKA::Linker *setupLinker = setup->linker;
        delete setup;  // the vehicle with its modules and tasks
        delete setupLinker;  // the link core's tasks
    }
    stop();  // the firewall and the aircraft
    if (!dir.empty()) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
            // A scratch directory left behind is harmless.
        }
    }
}

void ControlBench::pretend(const char *hardware, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // Zeroed first and copied one byte short, so a longer name is cut and the field still ends in
    // a zero.
    std::memset(vehicle->versionData.hwVersion, 0, sizeof(vehicle->versionData.hwVersion));
    std::strncpy(vehicle->versionData.hwVersion, hardware, sizeof(vehicle->versionData.hwVersion) - 1);
    vehicle->versionData.fwVersion = KRO::ULKA::Version::FW(a, b, c, d);
}

}  // namespace flight_test
