/*
 * Checks how Vehicle uses its module table: which rows its init steps call, what a step reports
 * when its row fails or is absent, and in which order the destructor releases the modules. Most
 * tests install a table of their own through TableGuard, whose rows note their calls in the shared
 * `calls` list or simply fail. The last test registers the real table instead. The guard has to be
 * declared before the Vehicle, so that the table is still installed when the Vehicle is destroyed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flight/control.h"
#include "link/log.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". `what` must not be empty, since
// the search moves on by its length.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Records which rows ran; every module is a distinct fake address that only the rows touch.
std::vector<std::string> calls;
// One byte for each index from 0 to 11 used below, which gives every module a non-null address of
// its own.
char fakeModules[12];

// The result only serves as a pointer value to store and compare. No T lives at that address, so
// it must not be dereferenced.
template <class T>
T *fake(int i) {
    return reinterpret_cast<T *>(&fakeModules[i]);
}

// Builds a create and destroy pair that logs the field's name. Destroy just clears the pointer, as
// nothing was allocated. The lambdas need no capture because `calls` is at namespace scope.
#define ROW(field, type, index)                                            \
    VehicleModuleRow {                                                     \
        [](Vehicle &v) {                                                   \
            calls.push_back("create " #field);                             \
            v.field = fake<type>(index);                                   \
            return true;                                                   \
        },                                                                 \
            [](Vehicle &v) {                                               \
                calls.push_back("destroy " #field);                        \
                v.field = nullptr;                                         \
            }                                                              \
    }

// Initialised by position, so the rows must follow the member order of VehicleModuleTable. They
// share one type, so two swapped rows would still compile.
const VehicleModuleTable recordingTable = {
    ROW(control, Control, 0),
    ROW(camera, Camera, 1),
    ROW(gimbal, Gimbal, 2),
    ROW(cameraManager, CameraManager, 3),
    ROW(bremManager, BREMManager, 4),
    ROW(gimbalManager, GimbalManager, 5),
    ROW(missionManager, MissionManager, 6),
    ROW(waypointV2Mission, WaypointV2MissionOperator, 7),
    ROW(flightController, FlightController, 8),
    ROW(kroHms, KROHMS, 9),
    ROW(advancedSensing, AdvancedSensing, 10),
    ROW(kivServer, KivServer, 11),
    nullptr,
};

struct TableGuard {
    explicit TableGuard(const VehicleModuleTable *t) { Vehicle::setModuleTable(t); }
    ~TableGuard() { Vehicle::setModuleTable(nullptr); }
};

// Fills every row's field, then compares the whole list of destroy calls, so a missing, repeated
// or misplaced one fails.
TEST(ModuleTable, RowsAreDestroyedInTeardownOrder) {
    TableGuard guard(&recordingTable);
    Linker linker(42);
    {
        Vehicle v(&linker);
        // Set before the init steps because some depend on the hardware version: the next test
        // uses "RQ252" and the HMS and KivServer rows are skipped.
        std::strncpy(v.versionData.hwVersion, "RQ253", sizeof v.versionData.hwVersion - 1);
        ASSERT_TRUE(v.initControl());
        ASSERT_TRUE(v.initCamera());
        ASSERT_TRUE(v.initGimbal());
        ASSERT_TRUE(v.initCameraManager());
        ASSERT_TRUE(v.initBREMManager());
        ASSERT_TRUE(v.initGimbalManager());
        ASSERT_TRUE(v.initMissionManager());
        ASSERT_TRUE(v.initWaypointV2Mission());
        ASSERT_TRUE(v.initFlightController());
        ASSERT_TRUE(v.initKROHms());
        ASSERT_TRUE(v.initAdvancedSensing());
        ASSERT_TRUE(v.initKivServer());
        // Drops the create entries, leaving only what the destructor adds at the end of this
        // block.
        calls.clear();
    }
    // This is neither creation order nor its reverse: control is created first but goes third, and
    // gimbalManager is created sixth but goes last.
    const std::vector<std::string> teardown = {
        "destroy camera",         "destroy gimbal",           "destroy control",
        "destroy cameraManager",  "destroy bremManager",      "destroy missionManager",
        "destroy waypointV2Mission", "destroy flightController", "destroy kroHms",
        "destroy kivServer",      "destroy advancedSensing",  "destroy gimbalManager"};
    EXPECT_EQ(calls, teardown);
}

TEST(ModuleTable, StepChecksComeBeforeTheRow) {
    TableGuard guard(&recordingTable);
    Linker linker(42);
    Vehicle v(&linker);
    std::strncpy(v.versionData.hwVersion, "RQ252", sizeof v.versionData.hwVersion - 1);
    // The list is shared by the tests in this file, so entries from an earlier one must go first.
    calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(v.initKROHms());
    EXPECT_TRUE(v.initKivServer());
    const std::string out = testing::internal::GetCapturedStdout();
    // KX09-only rows are never asked on a KX07 V2.
    EXPECT_TRUE(calls.empty());
    // Both steps were skipped, but just one of them may print this text.
    EXPECT_EQ(occurrences(out, "KRO HMS is not supported on this platform!"), 1u);
    EXPECT_EQ(v.kroHms, nullptr);
    EXPECT_EQ(v.kivServer, nullptr);
}

TEST(ModuleTable, FailingRowFailsItsStep) {
    // Value-initialised, so every row starts out empty and only missionManager gets a create
    // function. It is declared before the guard, which holds a pointer to it.
    VehicleModuleTable failing{};
    failing.missionManager = {[](Vehicle &) { return false; }, nullptr};
    TableGuard guard(&failing);
    Linker linker(42);
    Vehicle v(&linker);
    EXPECT_FALSE(v.initMissionManager());
    EXPECT_EQ(v.missionManager, nullptr);
    // A step without a row creates nothing and succeeds.
    EXPECT_TRUE(v.initWaypointV2Mission());
    EXPECT_EQ(v.waypointV2Mission, nullptr);
}

TEST(ModuleTable, RegisteredTableCreatesControlOnce) {
    registerVehicleModules();
    Log &log = Singleton<Log>::instance();
    // Turned on before the calls so that debug output can reach the captured text.
    log.enableDebugLogging();
    {
        Linker linker(42);
        Vehicle v(&linker);
        ASSERT_TRUE(v.initControl());
        Control *first = v.control;
        ASSERT_NE(first, nullptr);
        // Capturing starts after the first initControl, so the count covers the second call alone.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(v.initControl());
        const std::string out = testing::internal::GetCapturedStdout();
        // The second call succeeds but must keep the existing object, not replace it.
        EXPECT_EQ(v.control, first);
        EXPECT_EQ(occurrences(out, "vehicle->control already initalized!"), 1u);
    }
    // The log is a singleton, so the setting would otherwise carry over into later tests.
    log.disableDebugLogging();
    EXPECT_EQ(Vehicle::getModuleTable(), &vehicleModuleTable());
}

}  // namespace
