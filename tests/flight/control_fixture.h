// A started Vehicle on pseudo-terminals against the simulated aircraft, for Control's tests.
#ifndef ULKA_TESTS_FLIGHT_CONTROL_FIXTURE_H
#define ULKA_TESTS_FLIGHT_CONTROL_FIXTURE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/aircraft.h"
#include "support/sim_bench.h"
#include "support/stdout_capture.h"

namespace KRO {
namespace ULKA {
class LinuxSetup;
class Vehicle;
class Control;
}  // namespace ULKA
}  // namespace KRO

namespace flight_test {

// The shared capture of standard output, read line by line, so a test can wait for a line that
// the link's receive task logs.
class LiveStdout : public ulka_test::StdoutCapture {
public:
    // "TAG func: message" for each log line, the line itself for other lines.
    std::vector<std::string> lines() const;
    size_t count(const std::string &line) const;
    bool waitFor(const std::string &line, std::chrono::milliseconds timeout, size_t times = 1) const;
};

// The aircraft (with a KX09's firewall, so the start-up goes quickly) from the shared bench, and
// the link and the Vehicle brought up through LinuxSetup from a written UserConfig.txt.
class ControlBench : public ulka_test::SimBench {
public:
    explicit ControlBench(const KRO::ULKA::sim::Model &model);
    ~ControlBench() override;

    bool ready() const { return vehicle != nullptr && control != nullptr; }
    // Makes the vehicle believe it talks to another aircraft; the link stays as it is.
    void pretend(const char *hardware, uint8_t a, uint8_t b, uint8_t c, uint8_t d);

    std::string dir;
    std::string error;
    KRO::ULKA::LinuxSetup *setup = nullptr;
    // LinuxSetup's; the bench's own Vehicle stays empty.
    KRO::ULKA::Vehicle *vehicle = nullptr;
    KRO::ULKA::Control *control = nullptr;
};

namespace cmdkey {
constexpr KRO::ULKA::sim::CommandKey kTask{KRO::ULKA::sim::Link::Serial, 0x01, 0x01};
constexpr KRO::ULKA::sim::CommandKey kControl{KRO::ULKA::sim::Link::Serial, 0x01, 0x03};
constexpr KRO::ULKA::sim::CommandKey kSetArm{KRO::ULKA::sim::Link::Serial, 0x01, 0x05};
constexpr KRO::ULKA::sim::CommandKey kKillSwitch{KRO::ULKA::sim::Link::Serial, 0x01, 0x06};
}  // namespace cmdkey

}  // namespace flight_test

#endif
