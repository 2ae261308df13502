// Owners whose task does not stop in time: the task goes on reading its context, so the context
// must outlive the owner (AddressSanitizer reports a read of a freed one).
#include "vehicle/internal/task_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/firewall.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using vehicle_test::LiveStdout;
using vehicle_test::SimVehicle;

namespace {

std::atomic<int> g_refusedStops{0};
std::atomic<T_UlkaTaskHandle> g_refused{nullptr};
std::atomic<int> g_endedAfterRefusal{0};

// Once armed, the next stop gives up at once, as a stop does whose task is inside a long call,
// and leaves the task running.
E_UlkaStat SlowToStop(T_UlkaTaskHandle task) {
    if (g_refusedStops.load() > 0) {
        --g_refusedStops;
        g_refused = task;
        return ULKA_STAT_ERR_TIMEOUT;
    }
    const E_UlkaStat stat = UlkaLinux_TaskDestroy(task);
    if (task == g_refused.load() && stat == ULKA_STAT_OK) ++g_endedAfterRefusal;
    return stat;
}

void registerOsal(E_UlkaStat (*destroy)(T_UlkaTaskHandle)) {
    static T_UlkaOsalHandler osal = *UlkaLinux_Tables().osal;
    osal.TaskDestroy = destroy;
    ASSERT_EQ(ULKA_STAT_OK, UlkaPlatform_RegOsalHandler(&osal));
}

// The table goes in before any task exists (tables are not swapped under running threads);
// it passes every stop through until a test arms it.
class SlowStop : public ::testing::Test {
protected:
    void SetUp() override {
        vehicle_test::registerLinuxTables();
        registerOsal(SlowToStop);
    }
};

TEST_F(SlowStop, HeartbeatContextOutlivesItsVehicle) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initULKAHeartBeatThread());
    LiveStdout out;
    g_refusedStops = 1;
    s.vehicle.reset();
    EXPECT_EQ(1u, out.count("Heartbeat task did not stop in time; its context is kept until it ends."));
    // The task reads its stop flag within its next poll; the reaper ends it after that.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1, g_endedAfterRefusal.load()) << "the reaper ended the task";
    EXPECT_EQ(1u, out.count("Heartbeat task did not stop in time; its context is kept until it ends."));
}

TEST_F(SlowStop, CameraEnableContextOutlivesItsLegacyLinker) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    LiveStdout out;
    g_refusedStops = 1;
    delete s.vehicle->legacyLinker;
    s.vehicle->legacyLinker = nullptr;
    EXPECT_EQ(1u, out.count("Legacy C7T Enable task did not stop in time; its context is kept until it ends."));
    // The task wakes within 500 ms and reads its flag; the reaper then ends it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1, g_endedAfterRefusal.load()) << "the reaper ended the task";
}

TEST_F(SlowStop, FirewallTaskStateOutlivesItsFirewall) {
    vehicle_test::SimVehicleOptions o;
    o.model = KRO::ULKA::sim::Model::kx09();
    o.openAcm = false;
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    auto firewall = std::make_unique<Firewall>(&s.linker);
    LiveStdout out;
    g_refusedStops = 1;
    firewall.reset();
    EXPECT_EQ(1u, out.count("firewall task did not stop in time; its context is kept until it ends."));
    // The task wakes within 500 ms and reads its flag; the reaper then ends it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(1, g_endedAfterRefusal.load()) << "the reaper ended the task";
}

TEST_F(SlowStop, StoppedTaskFreesItsContextAtOnce) {
    bool freed = false;
    EXPECT_TRUE(stopTaskOrHandOver(nullptr, "None", [&] { freed = true; }));
    EXPECT_TRUE(freed);
}

}  // namespace
