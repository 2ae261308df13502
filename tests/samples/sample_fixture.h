// Running a sample program as a subprocess against the simulated aircraft.
#ifndef ULKA_TESTS_SAMPLES_SAMPLE_FIXTURE_H
#define ULKA_TESTS_SAMPLES_SAMPLE_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/aircraft.h"
#include "tools/config_tool/tool_fixture.h"

namespace samples_test {

// The program ulka-sample-<name> built beside the tests.
std::string samplePath(const std::string &name);

// Runs ulka-sample-<name> with `--config-file UserConfig.txt` in the bench's directory.
tools_test::ToolRun runSample(const tools_test::SimBench &bench, const std::string &name,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

// "TAG func: text" lines of the run's standard output.
std::vector<std::string> outLines(const tools_test::ToolRun &run);

// Log messages of one tag, without their heads, in order.
std::vector<std::string> messages(const tools_test::ToolRun &run, const std::string &tag);

// The sample's own error lines: ERRORLOG messages after the start-up (whose modules may report
// what this machine lacks, such as a USB device), all of them when the start-up did not end.
std::vector<std::string> sampleErrors(const tools_test::ToolRun &run);

// Command ids of the camera-set requests the main camera received over the USB ACM line.
std::set<uint8_t> cameraCommands(const KRO::ULKA::sim::Aircraft &aircraft);

}  // namespace samples_test

#endif  // ULKA_TESTS_SAMPLES_SAMPLE_FIXTURE_H
