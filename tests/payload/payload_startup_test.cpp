// The payload modules in their rows of the Vehicle's start-up, and the older Camera.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "payload/brem_manager.h"
#include "payload/camera.h"
#include "payload/camera_manager.h"
#include "payload/gimbal.h"
#include "payload/gimbal_manager.h"
#include "payload/payload_fixture.h"
#include "sim/firewall_peer.h"
#include "ulka/ulka.h"

using namespace payload_test;
using KRO::ULKA::CameraModule;
using KRO::ULKA::PAYLOAD_INDEX_0;
using KRO::ULKA::PAYLOAD_INDEX_1;
using Err = KRO::ULKA::ErrorCode::SysCommonErr;
using namespace std::chrono_literals;

namespace {

struct StartupCase {
    const char *name;
    sim::Model model;
};

// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

class PayloadStartup : public ::testing::TestWithParam<StartupCase> {};

}  // namespace

TEST_P(PayloadStartup, EveryPayloadModuleStartsInItsRow) {
    Bench bench(GetParam().model);
    ASSERT_TRUE(bench.start());
    std::unique_ptr<sim::FirewallPeer> firewall;
    // The peer has to be in place before functionalSetUp on models that have a firewall. Declared
    // after the bench, it is also destroyed before the aircraft it refers to.
    if (sim::hasFirewall(bench.aircraft.model())) {
        firewall = std::make_unique<sim::FirewallPeer>(bench.aircraft, sim::FirewallPeer::Options{});
    }
    // Registration comes first, since the set-up below is what has to produce the modules checked
    // for null.
    KRO::ULKA::registerVehicleModules();
    ASSERT_EQ(bench.vehicle->functionalSetUp(), 0);
    // Valid only until bench.vehicle is reset further down; v must not be used after that.
    KRO::ULKA::Vehicle &v = *bench.vehicle;
    ASSERT_NE(v.camera, nullptr);
    ASSERT_NE(v.gimbal, nullptr);
    ASSERT_NE(v.cameraManager, nullptr);
    ASSERT_NE(v.bremManager, nullptr);
    ASSERT_NE(v.gimbalManager, nullptr);

    // The started modules talk to the aircraft's payloads.
    EXPECT_EQ(v.cameraManager->initCameraModule(PAYLOAD_INDEX_0, "main"), Err::Success);
    EXPECT_EQ(v.cameraManager->setISOSync(PAYLOAD_INDEX_0, CameraModule::ISO_400, 1), Err::Success);
    // Compares the camera's own state, so the setting is known to have arrived and not just to
    // have been acknowledged.
    EXPECT_EQ(bench.cameras->state(0).iso, 5);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // The version is fetched in the background after start-up, so it is polled for up to 3 s. The
    // check after the loop reports a version that never came.
    while (v.cameraManager->getCameraVersion(PAYLOAD_INDEX_1) != "R11" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(v.cameraManager->getCameraVersion(PAYLOAD_INDEX_1), "R11");
    EXPECT_EQ(v.gimbalManager->initGimbalModule(PAYLOAD_INDEX_1, "g"), Err::Success);
    EXPECT_EQ(v.gimbalManager->resetSync(PAYLOAD_INDEX_1, 1), Err::Success);
    EXPECT_EQ(v.bremManager->initBREMModule(PAYLOAD_INDEX_0, "device"), Err::Success);
    EXPECT_EQ(v.bremManager->configureWidgetValueSync(PAYLOAD_INDEX_0, 1, KRO::ULKA::BREMModule::SWITCH, 1, 1),
              Err::Success);
    // Nothing in this test asks for the lens push, so the request must have come from the modules
    // themselves.
    EXPECT_TRUE(bench.aircraft.state().lensPushRequested);

    // Teardown stops the version tasks and unbinds the lens push before the link goes: no
    // camera is asked for its version afterwards, and a late lens push reaches nobody.
    bench.vehicle.reset();
    // A poll written just before the teardown ended may still be on its way to the aircraft.
    ASSERT_TRUE(bench.aircraft.settle(sim::Link::Acm, 10s));
    const sim::CommandKey poll{sim::Link::Acm, 0x00, 0x01};
    // The baseline is taken only after the line has settled; otherwise a poll still on its way
    // would look like one sent after teardown.
    const size_t polls = bench.copies(poll).size();
    // The push itself has to succeed, or the check that nobody reacts to it would prove nothing.
    ASSERT_TRUE(bench.cameras->pushLens(0, 10, 20));
    // Leaves a version task that survived the teardown time to send another poll, which would
    // raise the count above the baseline.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(bench.copies(poll).size(), polls);
}

// Runs the start-up once per aircraft model. The name becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores, and it must be unique.
INSTANTIATE_TEST_SUITE_P(Aircraft, PayloadStartup,
                         ::testing::Values(StartupCase{"KX07V2", sim::Model::kx07v2()},
                                           StartupCase{"KX09", sim::Model::kx09()}),
                         [](const ::testing::TestParamInfo<StartupCase> &info) { return info.param.name; });

TEST(OlderCamera, EachActionIsOneFrameWithoutAnswer) {
    Bench bench;
    ASSERT_TRUE(bench.start());
    // The linker must be there before the camera sends, as its commands go out on the serial line.
    bench.addLegacyLinker();
    sim::Faults silent;
    silent.silent = true;
    // Silences only the photo command, so that a sender expecting an answer would be driven to
    // repeat it.
    bench.aircraft.setFaults(sim::CommandKey{sim::Link::Serial, 0x01, 0x20}, silent);
    KRO::ULKA::Camera camera(bench.vehicle.get());
    camera.videoStart();
    camera.videoStop();
    camera.shootPhoto();
    struct Case {
        uint8_t cmdId;
    } cases[] = {{0x21}, {0x22}, {0x20}};
    // The ids follow the order of the calls above: start 0x21, stop 0x22, photo 0x20. Each must
    // appear as exactly one request with a single zero byte.
    for (const Case &c : cases) {
        auto frames = bench.waitRequests(sim::CommandKey{sim::Link::Serial, 0x01, c.cmdId}, 1, 1s);
        ASSERT_EQ(frames.size(), 1u) << int(c.cmdId);
        EXPECT_EQ(frames[0].data, sim::Bytes{0x00});
        EXPECT_FALSE(frames[0].wantsAck());
    }
    std::this_thread::sleep_for(600ms);
    // Counts copies and not requests, because a repeat would share its sequence number and stay
    // hidden in the request count.
    EXPECT_EQ(bench.copies(sim::CommandKey{sim::Link::Serial, 0x01, 0x20}).size(), 1u);
}
