// The Vehicle's start-up against the simulated aircraft, in real time with the product's timings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using vehicle_test::LiveStdout;
using vehicle_test::SimVehicle;
using vehicle_test::SimVehicleOptions;
namespace sim = KRO::ULKA::sim;

// Fields of packed records are compared by value (unary +), so no reference binds to them.
namespace {

const std::string kShookHands = "Shake hand with drone successfully by getting drone version.";
const std::string kRetry = "Try again after 1 second ......";
const std::string kUsbDown = "USB is not plugged or initialized successfully. Advacned-Sensing will not run.";

std::string failedAttempt(int n) {
    return "Shake hand with drone Fail ! Cannot get drone version. (" + std::to_string(n) + "/20)";
}

sim::Model withFirmware(sim::Model m, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    m.firmware = {a, b, c, d};
    return m;
}

// Lines of the handshake, in order, as the start-up logs them.
std::vector<std::string> handshakeLines(const LiveStdout &out) {
    std::vector<std::string> lines;
    for (const std::string &m : out.messages("STATUS"))
        if (m.rfind("Shake hand", 0) == 0 || m == kRetry) lines.push_back(m);
    return lines;
}

TEST(VehicleStartup, KX07V2StartsWithItsModules) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    LiveStdout out;
    ASSERT_EQ(s.vehicle->functionalSetUp(), 0);
    Vehicle &v = *s.vehicle;
    EXPECT_TRUE(v.isKX07V2());
    EXPECT_FALSE(v.isKX09());
    EXPECT_STREQ(v.getHwVersion(), "RQ252");
    EXPECT_EQ(v.getFwVersion(), s.aircraft.model().packedFirmware());
    EXPECT_EQ(s.linker.getLocalSenderId(), 42);
    EXPECT_NE(v.sendHeartbeatToFCHandle, nullptr);
    EXPECT_NE(v.legacyLinker, nullptr);
    EXPECT_EQ(v.firewall, nullptr);
    EXPECT_EQ(v.kroHms, nullptr);
    EXPECT_EQ(v.kivServer, nullptr);
    EXPECT_EQ(handshakeLines(out), std::vector<std::string>{kShookHands});
    EXPECT_EQ(out.count("KRO HMS is not supported on this platform!"), 1u);
    EXPECT_EQ(out.count(kUsbDown), 0u);
    // One request. Its answer may come later than the 333 ms of a try on a busy machine, and then
    // the request is resent under its own sequence number, at most three times.
    const auto version = ulka_test::byRequest(s.requests(sim::cmd::kVersion));
    ASSERT_EQ(version.size(), 1u);
    EXPECT_LE(version[0].size(), 4u);
    EXPECT_EQ(+v.droneVersionACK.ack.data, 0u);
    EXPECT_STREQ(v.droneVersionACK.data.hwVersion, "RQ252");
}

TEST(VehicleStartup, KX07V2WithoutTheUsbLinkSkipsAdvancedSensing) {
    SimVehicleOptions o;
    o.openAcm = false;
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    LiveStdout out;
    ASSERT_EQ(s.vehicle->functionalSetUp(), 0);
    EXPECT_FALSE(s.vehicle->isUSBLinkUp());
    EXPECT_EQ(out.count(kUsbDown), 1u);
    EXPECT_EQ(s.vehicle->firewall, nullptr);
    EXPECT_EQ(s.vehicle->kroHms, nullptr);
    EXPECT_EQ(s.vehicle->kivServer, nullptr);
    EXPECT_EQ(s.vehicle->advancedSensing, nullptr);
}

TEST(VehicleStartup, KX09SwitchesTheSenderIdForLaterFrames) {
    SimVehicleOptions o;
    o.model = withFirmware(sim::Model::kx09(), 3, 4, 1, 20);
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    LiveStdout out;
    ASSERT_EQ(s.vehicle->functionalSetUp(), 0);
    EXPECT_TRUE(s.vehicle->isKX09());
    EXPECT_EQ(s.vehicle->getFwVersion(), Version::FW(3, 4, 1, 20));
    EXPECT_EQ(s.linker.getLocalSenderId(), 202);
    EXPECT_EQ(out.count("Firmware = 3.4.1.20"), 1u);
    EXPECT_EQ(out.count("KRO HMS is not supported on this platform!"), 0u);
    // With the USB ACM link up the advanced-sensing step is not skipped.
    EXPECT_EQ(out.count(kUsbDown), 0u);
    EXPECT_NE(s.vehicle->sendHeartbeatToFCHandle, nullptr);
    EXPECT_NE(s.vehicle->legacyLinker, nullptr);
    // The camera-enable frames start after the handshake and carry the new id.
    auto enable = s.aircraft.waitFor(
        [](const sim::Frame &f) { return f.isRequest(sim::Link::Acm, 0x00, 0x01) && f.receiver == 0; }, 2000ms);
    ASSERT_TRUE(enable.has_value());
    EXPECT_EQ(enable->sender, 202);
}

TEST(VehicleStartup, FirstKX07GenerationIsRefusedWithoutModules) {
    SimVehicleOptions o;
    o.model = sim::Model::kx07();
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    LiveStdout out;
    EXPECT_NE(s.vehicle->functionalSetUp(), 0);
    EXPECT_EQ(handshakeLines(out), std::vector<std::string>{kShookHands});
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{"Only support KX07 V2 series and KX09!"});
    EXPECT_EQ(s.vehicle->legacyLinker, nullptr);
    EXPECT_EQ(s.vehicle->sendHeartbeatToFCHandle, nullptr);
}

TEST(VehicleStartup, HandshakeAnsweredOnTheThirdRequest) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    sim::Faults f;
    f.dropFirst = 8;  // two requests of one try and three retries each
    s.aircraft.setFaults(sim::cmd::kVersion, f);
    LiveStdout out;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(s.vehicle->functionalSetUp(), 0);
    EXPECT_EQ(handshakeLines(out),
              (std::vector<std::string>{failedAttempt(1), kRetry, failedAttempt(2), kRetry, kShookHands}));
    const auto requests = s.waitCopies(sim::cmd::kVersion, 9, 10000ms);
    ASSERT_GE(requests.size(), 9u);
    // Three requests: two unanswered with their three retries each, then one answered. The
    // answered one is resent only when a busy machine holds its answer past a try.
    const auto groups = ulka_test::byRequest(requests);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].size(), 4u);
    EXPECT_EQ(groups[1].size(), 4u);
    EXPECT_LE(groups[2].size(), 4u);
    // Each try goes out 333 ms apart; every copy carries data byte 0.
    for (const sim::Frame &r : requests) EXPECT_EQ(r.data, sim::Bytes{0x00});
    // A late reader stamps tries close together, but none arrives before it was due.
    for (size_t i = 1; i < 4; ++i) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - t0);
        EXPECT_GE(since.count(), 320 * static_cast<long>(i)) << i;
    }
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[1].at - requests[0].at);
    EXPECT_LE(gap.count(), 2 * 600 + 1000);  // room for a busy machine
}

TEST(VehicleStartup, SilentAircraftFailsAfterTwentyAttempts) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    sim::Faults f;
    f.silent = true;
    s.aircraft.setFaults(sim::cmd::kVersion, f);
    LiveStdout out;
    EXPECT_NE(s.vehicle->functionalSetUp(), 0);
    std::vector<std::string> expected;
    for (int n = 1; n <= 20; ++n) {
        expected.push_back(failedAttempt(n));
        expected.push_back(kRetry);
    }
    EXPECT_EQ(handshakeLines(out), expected);
    EXPECT_EQ(s.requests(sim::cmd::kVersion).size(), 80u);
    EXPECT_EQ(s.vehicle->legacyLinker, nullptr);
    EXPECT_EQ(s.vehicle->getFwVersion(), 0u);
    EXPECT_EQ(s.linker.getLocalSenderId(), 42);
    // The hint goes out whole after each failure, in two lines that each fit a log message.
    const auto errors = out.messages("ERRORLOG");
    ASSERT_EQ(errors.size(), 40u);
    const std::string hint =
        "Drone version not obtained! Please do not proceed.\nPossible reasons:\n\tSerial port connection:\n"
        "\t\t* SDK is not enabled, please check Tunedesk2 -> SDK -> [v] Enable API Control.\n"
        "\t\t* Baudrate is not correct, please double-check from Tunedesk2 -> SDK -> baudrate.\n"
        "\t\t* TX and RX pins are inverted.\n\t\t* Serial port is occupied by another program.\n"
        "\t\t* Permission required. Please do 'sudo usermod -a -G dialout $USER' (you do not need to replace "
        "$USER with your username). Then logout and login again\n";
    for (size_t i = 0; i < errors.size(); i += 2) {
        EXPECT_EQ(errors[i] + "\n" + errors[i + 1] + "\n", hint) << i;
        EXPECT_LE(errors[i].size() + 1, 298u);
        EXPECT_LE(errors[i + 1].size() + 1, 298u);
    }
}

TEST(VehicleStartup, VersionReplyThatDoesNotParseKeepsNoCode) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    // An answer whose identity text never ends.
    s.aircraft.setAnswerData(sim::cmd::kVersion, sim::Bytes(40, 'A'));
    LiveStdout out;
    ACK::DroneVersion version = s.vehicle->getDroneVersion(1000);
    EXPECT_EQ(+version.ack.data, 0xFFFFu);
    EXPECT_EQ(+version.data.fwVersion, 0u);
    EXPECT_EQ(s.vehicle->getFwVersion(), 0u);
    EXPECT_FALSE(s.vehicle->initVersion());
    EXPECT_EQ(s.linker.getLocalSenderId(), 42);
}

TEST(VehicleStartup, NoAuthorizationCodeCountsAsSuccess) {
    SimVehicleOptions o;
    o.model.versionAck = 0xFF01;
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    ACK::DroneVersion version = s.vehicle->getDroneVersion(1000);
    EXPECT_EQ(+version.ack.data, 0u);
    EXPECT_EQ(+version.data.version_ack, 0xFF01);
    EXPECT_TRUE(s.vehicle->initVersion());
}

TEST(VehicleStartup, CallbackVersionRequestLogsTheDefaultHandlerLines) {
    SimVehicleOptions o;
    o.model = withFirmware(sim::Model::kx09(), 3, 4, 1, 20);
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    LiveStdout out;
    s.vehicle->getDroneVersion(nullptr, nullptr);
    ASSERT_TRUE(out.waitFor("Firmware = 3040114", 3000ms));
    EXPECT_EQ(out.count("Hardware = RQ253"), 1u);
    // The sender id is the callback's last write, after its log lines; once it reads 202 the
    // version record the callback parsed is visible here too.
    const auto deadline = std::chrono::steady_clock::now() + 1000ms;
    while (s.linker.getLocalSenderId() != 202 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.linker.getLocalSenderId(), 202);
    EXPECT_TRUE(s.vehicle->isKX09());
}

}  // namespace
