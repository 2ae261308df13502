// What every sample program shares: --help and --version before any start-up, and exit code 1
// on each way a sample can be refused (no configuration, no authority, no USB ACM line, an
// aircraft without the feature).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "samples/sample_fixture.h"
#include "sim/aircraft.h"
#include "sim/flying_model.h"
#include "ulka/ulka_version.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::requests;
namespace sim = KRO::ULKA::sim;

namespace {

// Suffixes that samplePath puts behind "ulka-sample-". The help, version and missing-configuration
// tests loop over this list, so a sample left out of it is not covered by them.
const std::vector<std::string> kSamples = {"hms", "flight", "waypoint-v2", "gimbal", "camera-sync", "camera-async"};

// Runs a sample without a simulated aircraft and with exactly the given arguments, unlike
// runSample, which adds the configuration option itself. The program path goes in as argv[0].
tools_test::ToolRun runBare(const std::string &name, const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<std::string> argv{samplePath(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return tools_test::runProgram(samplePath(name), argv, cwd, std::chrono::seconds(30));
}

}  // namespace

TEST(SampleProgram, HelpShowsTheUsageWithoutStartingUp) {
    tools_test::ScratchDir dir;  // no UserConfig.txt: a start-up would fail
    for (const auto &name : kSamples) {
        SCOPED_TRACE(name);
        // --help stands behind an option that names a missing file, so the whole command line has
        // to be read before any configuration is opened.
        const tools_test::ToolRun run = runBare(name, {"--config-file", "UserConfig.txt", "--help"}, dir.path());
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const std::string head = "Usage: ulka-sample-" + name + " [--config-file <file_name>] [--usb-port <port_name>]\n";
        // rfind with start position 0 can match only at the beginning, so a result of 0 means that
        // the output starts with the usage line.
        EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("\t--version\t\t\tDisplay the SDK version\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit code: 0 when every step succeeded, 1 otherwise.\n"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}

TEST(SampleProgram, VersionNamesTheProgramAndTheSdkVersion) {
    tools_test::ScratchDir dir;
    for (const auto &name : kSamples) {
        SCOPED_TRACE(name);
        const tools_test::ToolRun run = runBare(name, {"--version"}, dir.path());
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Compares the whole output, so even one log line printed before the version fails the
        // test.
        EXPECT_EQ(run.out, "ulka-sample-" + name + " " + ULKA_VERSION_STRING + "\n");
    }
}

TEST(SampleProgram, WithoutAConfigurationEverySampleExitsWithOne) {
    tools_test::ScratchDir dir;
    for (const auto &name : kSamples) {
        SCOPED_TRACE(name);
        const tools_test::ToolRun run = runBare(name, {}, dir.path());
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        // Only the beginning is compared; the text after "Tried " is left open.
        EXPECT_EQ(run.err.rfind("User configuration file not found\nTried ", 0), 0u) << run.err;
    }
}

namespace {

// One way to refuse a sample. The USB cases set acm to false and also pass withoutAcm, so that
// neither the bench nor the configuration offers that line.
struct RefusalCase {
    const char *name;
    const char *sample;
    sim::Model model;
    bool acm;
    // Runs after the bench has started and before the sample does; it may be empty.
    std::function<void(SimBench &)> prepare;
    std::string errorLine;  // one of the sample's own ERRORLOG messages, or its closing STATUS line
};

class SampleRefusal : public testing::TestWithParam<RefusalCase> {};

// GoogleTest appends this to the test's name, so the names must be unique and made of letters,
// digits or underscores.
std::string refusalName(const testing::TestParamInfo<RefusalCase> &info) { return info.param.name; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// Writes a configuration without acm_port, so the USB ACM link never comes up.
void withoutAcm(SimBench &s) {
    // Written under the name that runSample passes. The serial device stays in it, so the start-up
    // can still reach the aircraft over that link.
    s.dir.write("UserConfig.txt", "device : " + s.aircraft.serialPath() + "\nbaudrate : 921600\n");
}

}  // namespace

TEST_P(SampleRefusal, ExitsWithOne) {
    const RefusalCase &c = GetParam();
    SimBench bench(c.model, c.acm);
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlyingModel model(bench.aircraft);  // telemetry, so the refusal is the one named
    // Calling an empty std::function would throw.
    if (c.prepare) {
        c.prepare(bench);
    }
    const tools_test::ToolRun run = runSample(bench, c.sample, std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut) << run.out;
    // Tells an orderly exit with code 1 from a process ended by a signal.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto errors = sampleErrors(run);
    const auto status = messages(run, "STATUS");
    // The expected line may be an error logged after the start-up or a STATUS message, so the two
    // counts are added and one hit in either is enough.
    EXPECT_GE(countOf(errors, c.errorLine) + countOf(status, c.errorLine), 1u) << run.out;
}

// The two authority cases keep both links and take away the aircraft's answer to kSetControl. The
// other four keep the answers and lose the USB line, so they fail at the first step of the sample
// that needs it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRefusal,
    testing::Values(
        RefusalCase{"FlightWithoutAuthority", "flight", sim::Model::kx07v2(), true,
                    [](SimBench &s) { s.aircraft.removeAnswer(sim::cmd::kSetControl); },
                    "Control authority was not granted; the sample does not fly."},
        RefusalCase{"WaypointWithoutAuthority", "waypoint-v2", sim::Model::kx09(), true,
                    [](SimBench &s) { s.aircraft.removeAnswer(sim::cmd::kSetControl); },
                    "Control authority was not granted; the mission does not run."},
        RefusalCase{"HmsWithoutTheUsbLink", "hms", sim::Model::kx09(), false, withoutAcm,
                    "Subscribing the health pushes failed."},
        RefusalCase{"CameraSyncWithoutTheUsbLink", "camera-sync", sim::Model::kx07v2(), false, withoutAcm,
                    "Set ev parameter error. Error code : 0xFFFFFFFF"},
        RefusalCase{"CameraAsyncWithoutTheUsbLink", "camera-async", sim::Model::kx07v2(), false, withoutAcm,
                    "Camera sample failed."},
        RefusalCase{"GimbalWithoutTheUsbLink", "gimbal", sim::Model::kx07v2(), false, withoutAcm,
                    "Reset gimbal fail. Error code : 0xFFFFFFFF"}),
    refusalName);
