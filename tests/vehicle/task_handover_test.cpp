// Owners whose task does not stop in time: the task goes on reading its context, so the context
// must outlive the owner (AddressSanitizer reports a read of a freed one).
#include "vehicle/task_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/linux/osal_linux.h"
#include "sim_vehicle_fixture.h"
#include "vehicle/firewall.h"
#include "vehicle/legacy_linker.h"
#include "vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using vehicle_test::LiveStdout;
using vehicle_test::SimVehicle;

namespace {

std::atomic<int> g_refusedStops{0};
std::atomic<int> g_stops{0};

// The first stops give up at once, as a stop does whose task is inside a long call, and leave
// the task running.
E_UlkaStat SlowToStop(T_UlkaTaskHandle task) {
    ++g_stops;
    if (g_refusedStops.load() > 0) {
        --g_refusedStops;
        return ULKA_STAT_ERR_TIMEOUT;
    }
    return UlkaLinux_TaskDestroy(task);
}

void registerOsal(E_UlkaStat (*destroy)(T_UlkaTaskHandle)) {
    static T_UlkaOsalHandler osal = {
        UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,     UlkaLinux_TaskSleepMs,
        UlkaLinux_MutexCreate,     UlkaLinux_MutexDestroy,    UlkaLinux_MutexLock,
        UlkaLinux_MutexUnlock,     UlkaLinux_SemaphoreCreate, UlkaLinux_SemaphoreDestroy,
        UlkaLinux_SemaphoreWait,   UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
        UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,          UlkaLinux_Free,
    };
    osal.TaskDestroy = destroy;
    ASSERT_EQ(ULKA_STAT_OK, UlkaPlatform_RegOsalHandler(&osal));
}

class SlowStop : public ::testing::Test {
protected:
    void SetUp() override { vehicle_test::registerLinuxTables(); }
    void TearDown() override { registerOsal(UlkaLinux_TaskDestroy); }
};

TEST_F(SlowStop, HeartbeatContextOutlivesItsVehicle) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initULKAHeartBeatThread());
    LiveStdout out;
    registerOsal(SlowToStop);
    g_refusedStops = 1;
    s.vehicle.reset();
    EXPECT_EQ(1u, out.count("Heartbeat task did not stop in time; its context is kept until it ends."));
    // The task reads its stop flag within its next poll; the reaper ends it after that.
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(g_stops.load(), 2);
    EXPECT_EQ(1u, out.count("Heartbeat task did not stop in time; its context is kept until it ends."));
}

TEST_F(SlowStop, CameraEnableContextOutlivesItsLegacyLinker) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    LiveStdout out;
    registerOsal(SlowToStop);
    g_refusedStops = 1;
    delete s.vehicle->legacyLinker;
    s.vehicle->legacyLinker = nullptr;
    EXPECT_EQ(1u, out.count("Legacy C7T Enable task did not stop in time; its context is kept until it ends."));
    // The task wakes within 500 ms and reads its flag; the reaper then ends it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(g_stops.load(), 2);
}

TEST_F(SlowStop, FirewallTaskStateOutlivesItsFirewall) {
    vehicle_test::SimVehicleOptions o;
    o.model = KRO::ULKA::sim::Model::kx09();
    o.openAcm = false;
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    auto firewall = std::make_unique<Firewall>(&s.linker);
    LiveStdout out;
    registerOsal(SlowToStop);
    g_refusedStops = 1;
    firewall.reset();
    EXPECT_EQ(1u, out.count("firewall task did not stop in time; its context is kept until it ends."));
    // The task wakes within 500 ms and reads its flag; the reaper then ends it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(g_stops.load(), 2);
}

TEST_F(SlowStop, StoppedTaskFreesItsContextAtOnce) {
    bool freed = false;
    EXPECT_TRUE(stopTaskOrHandOver(nullptr, "None", [&] { freed = true; }));
    EXPECT_TRUE(freed);
}

}  // namespace
