// USB-connected flight and the simulation switched on the simulated aircraft over the USB ACM
// line, in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using vehicle_test::LiveStdout;
using vehicle_test::SimVehicle;
using vehicle_test::SimVehicleOptions;
namespace sim = KRO::ULKA::sim;

namespace {

const std::string kTryingEnable = "Trying to set usb-connected-flight as [enable]";
const std::string kTryingDisable = "Trying to set usb-connected-flight as [disable]";
const std::string kUsbDone = "Configure usb-connected-flight successfully.";
const std::string kUsbFailed = "Configure usb-connected-flight failed! Cannot take off !";

// The record expected for a start at 22.5, 113.9. It is compared whole, so a test that sends other
// coordinates needs other bytes.
const sim::Bytes kSimulationStart = {0x00, 0x01, 0x14, 0x14, 0x35, 0x3a, 0xe2, 0xb4, 0x8f, 0xce, 0xff, 0x3f,
                                     0x18, 0x2d, 0x44, 0x54, 0xfb, 0x21, 0xd9, 0x3f, 0x9a, 0x99, 0x99, 0x99,
                                     0x99, 0x99, 0xb9, 0x3f, 0xff, 0x07, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00};

// GoogleTest builds a new fixture for each test, so faults and canned answers set on the aircraft
// in one test do not reach the next. A failed start in SetUp keeps the test body from running.
class VehicleSettings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(s.start()); }
    SimVehicle s;
};

TEST_F(VehicleSettings, USBFlightOnSendsTheRecordToTheFlightController) {
    struct Case {
        bool enable;
        uint8_t cmd;
        const std::string *trying;
    };
    for (const Case &c : {Case{true, 0x01, &kTryingEnable}, Case{false, 0x00, &kTryingDisable}}) {
        SCOPED_TRACE(c.enable);
        // Both cases share one aircraft, so the first case's request has to go before the second
        // expects exactly one.
        s.aircraft.clearLog();
        LiveStdout out;
        EXPECT_TRUE(s.vehicle->setUSBFlightOn(c.enable));
        EXPECT_EQ(out.messages("STATUS"), (std::vector<std::string>{*c.trying, kUsbDone}));
        const auto requests = s.requests(sim::cmd::kUsbFlight);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].data, (sim::Bytes{0x01, 0x81, c.cmd}));
        EXPECT_EQ(requests[0].sender, 42);
        EXPECT_EQ(requests[0].receiver, 3);
        EXPECT_EQ(requests[0].needAck, 2);
        EXPECT_EQ(s.aircraft.usbConnectedFlight(), c.enable);
    }
}

TEST_F(VehicleSettings, USBFlightAcceptedOnTheSecondAttempt) {
    sim::Faults f;
    f.dropFirst = 4;  // the first attempt's try and three retries
    s.aircraft.setFaults(sim::cmd::kUsbFlight, f);
    LiveStdout out;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.vehicle->setUSBFlightOn(true));
    // The trying line is logged once per attempt, not per frame sent: two lines here stand against
    // five requests.
    EXPECT_EQ(out.messages("STATUS"), (std::vector<std::string>{kTryingEnable, kTryingEnable, kUsbDone}));
    const auto requests = s.requests(sim::cmd::kUsbFlight);
    // Four dropped copies and the one that was answered.
    ASSERT_EQ(requests.size(), 5u);
    // Counted from before the call: a late reader can stamp the last retry late, which would
    // shrink a gap between arrivals, but no stamp comes before its send.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(requests[4].at - t0);
    // The bound is 4900 ms: 4000 for the tries, 1000 for the pause, less 100 of tolerance. There
    // is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(since.count(), 4 * 1000 + 1000 - 100) << "four one-second tries, then a one-second pause";
}

TEST_F(VehicleSettings, USBFlightRefusedFourTimesFails) {
    // A refusal is still an answer, so the link does not resend. The four requests below are
    // therefore four attempts of one frame each, unlike the dropped frames of the previous test,
    // where four copies made up a single attempt.
    s.aircraft.setAnswerData(sim::cmd::kUsbFlight, {0x01});
    LiveStdout out;
    EXPECT_FALSE(s.vehicle->setUSBFlightOn(true));
    EXPECT_EQ(out.messages("STATUS"), std::vector<std::string>(4, kTryingEnable));
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{kUsbFailed});
    EXPECT_EQ(s.requests(sim::cmd::kUsbFlight).size(), 4u);
}

// An answer without data has no result byte to read, and must end in failure just as a refusal
// does.
TEST_F(VehicleSettings, USBFlightEmptyAnswerIsNoAcceptance) {
    s.aircraft.setAnswerData(sim::cmd::kUsbFlight, {});
    LiveStdout out;
    EXPECT_FALSE(s.vehicle->setUSBFlightOn(true));
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{kUsbFailed});
}

TEST_F(VehicleSettings, SimulationStartSendsTheRecordOfItsCoordinates) {
    LiveStdout out;
    EXPECT_TRUE(s.vehicle->setSimulationOn(true, 22.5, 113.9));
    EXPECT_EQ(out.messages("STATUS"), std::vector<std::string>{"Start simulation successfully."});
    const auto requests = s.requests(sim::cmd::kSimulation);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].data, kSimulationStart);
    EXPECT_EQ(requests[0].receiver, 3);
    EXPECT_TRUE(s.aircraft.simulationOn());
    // The coordinates are read back from the aircraft's own state, which shows that latitude and
    // longitude were not swapped on the way. The tolerance allows for floating-point rounding.
    EXPECT_NEAR(s.aircraft.state().simulationLatitudeDeg, 22.5, 1e-9);
    EXPECT_NEAR(s.aircraft.state().simulationLongitudeDeg, 113.9, 1e-9);
}

TEST_F(VehicleSettings, SimulationStopSendsCommandTwo) {
    LiveStdout out;
    EXPECT_TRUE(s.vehicle->setSimulationOn(false, 0, 0));
    EXPECT_EQ(out.messages("STATUS"), std::vector<std::string>{"Stop simulation successfully."});
    const auto requests = s.requests(sim::cmd::kSimulation);
    ASSERT_EQ(requests.size(), 1u);
    // Only the leading command byte is checked; the coordinates passed with a stop are left open.
    EXPECT_EQ(requests[0].data[0], 2);
    EXPECT_FALSE(s.aircraft.simulationOn());
}

TEST_F(VehicleSettings, SimulationStartAnsweredAsStoppedFails) {
    // The aircraft does answer here, but not with what a start expects. That gives the start's own
    // error line, while a request with no answer at all gives the general setting error of the
    // next test.
    s.aircraft.setAnswerData(sim::cmd::kSimulation, {0x05});
    LiveStdout out;
    EXPECT_FALSE(s.vehicle->setSimulationOn(true, 22.5, 113.9));
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{"start simulation failed."});
}

TEST_F(VehicleSettings, SimulationUnansweredIsASettingError) {
    s.aircraft.removeAnswer(sim::cmd::kSimulation);
    LiveStdout out;
    EXPECT_FALSE(s.vehicle->setSimulationOn(false, 0, 0));
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{"Caution !!! Simulation setting error!"});
    EXPECT_EQ(s.requests(sim::cmd::kSimulation).size(), 4u) << "one send, three retries, no second attempt";
}

// A plain TEST, as the ACM line has to be left closed through the options given when SimVehicle is
// built, and the fixture's member takes the defaults.
TEST(VehicleSettingsWithoutUsb, USBFlightReportsSuccessSilentlyAndSimulationFails) {
    SimVehicleOptions o;
    o.openAcm = false;
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    LiveStdout out;
    EXPECT_FALSE(s.vehicle->isUSBLinkUp());
    // Without the USB link, true does not mean that the aircraft took the setting: nothing is
    // sent, as the last check shows.
    EXPECT_TRUE(s.vehicle->setUSBFlightOn(true));
    // This has to come before the simulation call, which logs an error into the same capture.
    EXPECT_TRUE(out.lines().empty());
    EXPECT_FALSE(s.vehicle->setSimulationOn(true, 22.5, 113.9));
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{"Caution !!! Simulation setting error!"});
    // Covers both calls: the failed simulation request did not reach the aircraft by another link
    // either.
    EXPECT_TRUE(s.aircraft.received().empty());
}

}  // namespace
