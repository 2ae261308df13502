// The real tool's start-up creates the advanced-sensing facade whenever the USB ACM link is up;
// with no aircraft on USB and nobody subscribing, the command runs as before.
#include <gtest/gtest.h>

#include <array>

#include "sim/sensing_peer.h"
#include "tools/config_tool/tool_fixture.h"

using namespace tools_test;
namespace sim = KRO::ULKA::sim;

namespace {
// The config file name is relative; it resolves because SimBench::run starts the tool in the
// scratch directory holding that file.
const std::vector<std::string> kUsbOn = {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"};
// These constants have the "TAG func: text" form that describe() builds. They are compared as
// whole lines, so spelling and punctuation must match the tool's output exactly.
const std::string kAuthorityOk = "STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_SUCCESS";
const std::string kUsbOk = "STATUS setUSBFlightOn: Configure usb-connected-flight successfully.";
const std::string kStartSensing = "STATUS createAdvancedSensing: Start advanced sensing initalization";
const std::string kGateRefused = "ERRORLOG AdvancedSensing: Please make sure the connected drone is a KX07 and firmware "
                                 "version is supported.";
}  // namespace

// The missing USB device shows up as four error lines, yet the facade is still announced and the
// command ends with exit code 0.
TEST(ConfigToolSensing, Kx09StartUpBuildsTheFacadeWithoutUsbDevice) {
    SimBench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.started) << bench.error;
    // Declared after the bench, so it is destroyed first, while the aircraft it was given still
    // exists.
    sim::SensingPeer peer(bench.aircraft, {}, nullptr);
    ToolRun run = bench.run(kUsbOn);
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = describe(run.out);
    // Other log lines may come in between; only the relative order counts. The facade lines have
    // to precede the control authority and the command's result.
    EXPECT_TRUE(inOrder(lines, {"ERRORLOG buildKX09Graph: Failed to initialize USB Bulk Linker channel for liveview!",
                                "ERRORLOG buildKX09Graph: Failed to create task for liveview!",
                                "ERRORLOG buildKX09Graph: Failed to initialize USB Bulk Linker channel for perception!",
                                "ERRORLOG buildKX09Graph: Failed to create task for advanced sensing!",
                                "STATUS buildKX09Graph: Advanced Sensing init for the KX09 drone", kStartSensing,
                                kAuthorityOk, kUsbOk}))
        << run.out;
    // Nothing was subscribed or started by the start-up.
    EXPECT_TRUE(requests(bench.aircraft, sim::cmd::kLiveViewSubscribe).empty());
    EXPECT_TRUE(requests(bench.aircraft, sim::cmd::kPerceptionSubscribe).empty());
    // The heartbeat is checked as well as the two subscriptions, so a live view kept alive without
    // a subscription would also fail the test.
    EXPECT_TRUE(requests(bench.aircraft, sim::cmd::kLiveViewHeartbeat).empty());
}

// Runs without a SensingPeer. The stereo device error is expected after the facade starts and
// before control is obtained, and must not change the exit code.
TEST(ConfigToolSensing, Kx07V2StartUpWithoutStereoDevice) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    ToolRun run = bench.run(kUsbOn);
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> lines = describe(run.out);
    EXPECT_TRUE(inOrder(lines, {"STATUS buildKX07V2Graph: Advanced Sensing init for the KX07 drone", kStartSensing,
                                "ERRORLOG init: Stereo image device is not open; stereo images will not be read.",
                                kAuthorityOk, kUsbOk}))
        << run.out;
}

// The aircraft reports a firmware above the window to the facade's own version request: the
// facade refuses, and the start-up and the command go on.
TEST(ConfigToolSensing, FirmwareOutsideTheWindowKeepsTheStartUp) {
    // Each model gets its own bench and peer, torn down at the end of the pass, so frames and
    // files from the first run can't leak into the second.
    for (const sim::Model &model : {sim::Model::kx07v2(), sim::Model::kx09()}) {
        SimBench bench(model);
        ASSERT_TRUE(bench.started) << bench.error;
        sim::SensingPeer::Options o;
        // This option is what sets the KX09 pass apart from the first test, where a peer with
        // default options lets the facade initialise.
        o.laterFirmware = std::array<uint8_t, 4>{3, 5, 100, 0};
        sim::SensingPeer peer(bench.aircraft, o, nullptr);
        ToolRun run = bench.run(kUsbOn);
        ASSERT_FALSE(run.timedOut) << run.out;
        EXPECT_EQ(run.exitCode, 0) << run.out;
        const std::vector<std::string> lines = describe(run.out);
        EXPECT_TRUE(inOrder(lines, {kGateRefused, kStartSensing, kAuthorityOk, kUsbOk})) << run.out;
        // The refusal must replace the init message, not merely precede it. Both texts are checked
        // for both models, so announcing the other model's graph would fail too.
        EXPECT_EQ(countOf(lines, "STATUS buildKX09Graph: Advanced Sensing init for the KX09 drone"), 0u);
        EXPECT_EQ(countOf(lines, "STATUS buildKX07V2Graph: Advanced Sensing init for the KX07 drone"), 0u);
    }
}
