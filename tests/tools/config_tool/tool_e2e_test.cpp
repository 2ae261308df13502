// The real ulka-config-tool against the simulated aircraft over pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/aircraft.h"
#include "sim/pty.h"
#include "tools/config_tool/tool_fixture.h"
#include "ulka/ulka_version.h"

using namespace tools_test;
namespace sim = KRO::ULKA::sim;

namespace {

using Strings = std::vector<std::string>;
using sim::Bytes;

// The expected log lines are kept here because many rows share them, both as lines that must
// appear and as lines that must not.
const std::string kConfigOk = "User Configuration read successfully. ";
const std::string kAuthorityHead = "STATUS getErrorCodeMessage: main";
const std::string kAuthorityOk = "STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_SUCCESS";
const std::string kTryUsbOn = "STATUS setUSBFlightOn: Trying to set usb-connected-flight as [enable]";
const std::string kTryUsbOff = "STATUS setUSBFlightOn: Trying to set usb-connected-flight as [disable]";
const std::string kUsbOk = "STATUS setUSBFlightOn: Configure usb-connected-flight successfully.";
const std::string kCommandFailed = "ERRORLOG main: Error processing command";
const std::string kNoVehicle = "ERRORLOG main: Error: Vehicle not initialized!";
const std::string kAcmDown = "ERRORLOG initVehicle: Failed to initialize ACM Linker channel!";
const std::string kAcmUnavailable =
    "ERRORLOG doProcessUSBCtrl: Error: the USB ACM link is not available, USB-connected flight cannot be set!";

// The on and off records differ in the last byte only, so a test that compares whole records also
// proves the direction of the switch.
const Bytes kUsbOnRecord = {0x01, 0x81, 0x01};
const Bytes kUsbOffRecord = {0x01, 0x81, 0x00};
// Start at latitude 22.5, longitude 113.9.
const Bytes kSimulationStart = sim::fromHex(
    "00 01 14 14 35 3a e2 b4 8f ce ff 3f 18 2d 44 54 fb 21 d9 3f 9a 99 99 99 99 99 b9 3f ff 07 00 0e 00 00 00 00");
const Bytes kSimulationStop = sim::fromHex(
    "02 01 14 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 9a 99 99 99 99 99 b9 3f ff 07 00 0e 00 00 00 00");

// What a row's check may look at after the run. The bench and the run are held by reference, so a
// Bench must not outlive the test body that made them; the lines are its own copy.
struct Bench {
    SimBench &sim;
    ToolRun &run;
    std::vector<std::string> lines;
};

// One row of the table: a simulated aircraft, the arguments for one run of the tool, and what must
// be true afterwards. Rows are written as positional aggregates, so a new field belongs at the end
// with a default, as acm has, or each row has to change.
struct ToolCase {
    const char *name;
    sim::Model model;
    Strings args;
    int exitCode;
    // Exact standard error; "usage" stands for the usage text.
    std::string err;
    // Lines that must appear in standard output in this order. A line listed twice stands for two
    // separate events, such as the USB switch done by the start-up and again by the command.
    Strings outInOrder;
    // Lines that must not occur at all. This is how a row shows that the tool stopped before a
    // later stage, for example before it asked for control authority.
    Strings outAbsent;
    // Runs after the bench has started and before the tool does, so it can replace the
    // configuration file or change how the aircraft answers. Null when the bench's defaults will
    // do.
    std::function<void(SimBench &)> prepare;
    // Extra checks on what the aircraft received and on its final state. Null when exit code and
    // output say enough.
    std::function<void(const Bench &)> check;
    // Passed on to the bench. The rows all leave it true; the row without an ACM link names a
    // device that does not exist in its configuration file instead.
    bool acm = true;
};

// GoogleTest builds the test names from this, so each row's name must be unique and consist of
// letters, digits and underscores only.
std::string nameOf(const testing::TestParamInfo<ToolCase> &info) { return info.param.name; }

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// ToolCase would be shown as a dump of its bytes.
void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

// Compares the payloads in order. The counts are asserted first because the loop indexes data by
// the position in frames; comparing hex text makes a mismatch readable in the failure message.
void expectFrames(const std::vector<sim::Frame> &frames, const std::vector<Bytes> &data) {
    ASSERT_EQ(frames.size(), data.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(sim::hex(frames[i].data), sim::hex(data[i])) << "request " << i;
    }
}

// A refused point: neither the authority request nor the simulation request went out.
void nothingSentAndNoSimulation(const Bench &b) {
    // The empty authority list is what shows that the range check comes before any command
    // traffic. A latitude that is no number, such as "abc", takes another path: there authority is
    // obtained first and the command fails afterwards.
    EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSimulation).empty());
    EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSetControl).empty());
    EXPECT_FALSE(b.sim.aircraft.simulationOn());
}

// The table is built once, on the first call. Each row gives, in order, name, model, arguments,
// exit code, standard error, the ordered lines, the absent lines, prepare and check. Arguments
// leave out the program path, and a row's order of arguments matters where it tests which option
// wins.
const std::vector<ToolCase> &cases() {
    static const std::vector<ToolCase> all = {
        {"ThreeArgumentsShowTheUsageWithoutStartingUp",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight"},
         1,
         "usage",
         {},
         {kConfigOk},
         nullptr,
         [](const Bench &b) {
             // Three arguments are too few, so the tool shows its usage on standard error and
             // exits with 1 before it reads the configuration or opens a port.
             EXPECT_EQ(b.run.out, "");
             EXPECT_TRUE(b.sim.aircraft.received().empty());
         }},
        {"VersionAnswersWithoutStartingUp",
         sim::Model::kx07v2(),
         {"--version"},
         0,
         "",
         {},
         {kConfigOk},
         nullptr,
         [](const Bench &b) {
             // The version text is built from the same header constant, so this row needs no
             // change when the version does. Comparing the whole output also shows that no
             // start-up log is mixed in.
             EXPECT_EQ(b.run.out, std::string("ulka-config-tool ") + ULKA_VERSION_STRING + "\n");
             EXPECT_TRUE(b.sim.aircraft.received().empty());
         }},
        {"NoArgumentsShowTheUsage", sim::Model::kx07v2(), {}, 1, "usage", {}, {}, nullptr,
         [](const Bench &b) { EXPECT_TRUE(b.sim.aircraft.received().empty()); }},
        {"UsbConnectedFlightOnKx07V2",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         0,
         "",
         {kConfigOk, kTryUsbOn, kUsbOk, kAuthorityHead, kAuthorityOk, kTryUsbOn, kUsbOk},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // On a KX07 V2 the start-up itself switches USB-connected flight on, before authority
             // is asked for. The row therefore lists the try and success lines twice, with the
             // authority lines between the two pairs.
             EXPECT_TRUE(b.sim.aircraft.usbConnectedFlight());
             EXPECT_TRUE(b.sim.aircraft.controlAuthority());
             // Once by the start-up, once by the command.
             expectFrames(requests(b.sim.aircraft, sim::cmd::kUsbFlight), {kUsbOnRecord, kUsbOnRecord});
             // Authority is asked for once, for the command; the start-up's switch goes out
             // without it.
             expectFrames(requests(b.sim.aircraft, sim::cmd::kSetControl), {{0x01}});
             // The identity the tool uses towards this model. The power-supply row finds the same
             // 42 as the sender of its frame, while a KX09 sees 202.
             EXPECT_EQ(b.sim.aircraft.programId(), 42);
         }},
        {"UsbConnectedFlightOffKx07V2",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "off"},
         0,
         "",
         {kTryUsbOn, kUsbOk, kAuthorityOk, kTryUsbOff, kUsbOk},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // The start-up has already switched it on, so a final "off" can only come from the
             // command. The two records below show the same sequence: on first, then off.
             EXPECT_FALSE(b.sim.aircraft.usbConnectedFlight());
             expectFrames(requests(b.sim.aircraft, sim::cmd::kUsbFlight), {kUsbOnRecord, kUsbOffRecord});
         }},
        {"UsbConnectedFlightOnKx09",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         0,
         "",
         {kConfigOk, kAuthorityHead, kAuthorityOk, kTryUsbOn, kUsbOk},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             EXPECT_TRUE(b.sim.aircraft.usbConnectedFlight());
             // A KX09 is not switched by the start-up.
             expectFrames(requests(b.sim.aircraft, sim::cmd::kUsbFlight), {kUsbOnRecord});
             EXPECT_EQ(b.sim.aircraft.programId(), 202);
             // An ordered match finds the line it needs but does not rule out an earlier one. The
             // count does, and so confirms that the only switch was the command's.
             EXPECT_EQ(1u, countOf(b.lines, kTryUsbOn));
         }},
        {"UsbConnectedFlightWithoutTheAcmLinkFails",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         1,
         "",
         {kConfigOk, kAcmDown, kAuthorityOk, kAcmUnavailable, kCommandFailed},
         {kTryUsbOn},
         [](SimBench &s) {
             // Overwrites the bench's configuration: the serial path stays valid and only the ACM
             // device is one that cannot be opened, so the failure can come from nothing else.
             s.dir.write("UserConfig.txt", "device : " + s.aircraft.serialPath() +
                                               "\nbaudrate : 921600\nacm_port : /dev/ttyNOSUCH0\n");
         },
         [](const Bench &b) {
             // Authority is still granted without the ACM link, so only the USB command is lost.
             // It is refused inside the tool, before a request is built, which is why the "Trying
             // to set" line must be absent as well.
             EXPECT_TRUE(b.sim.aircraft.controlAuthority());
             EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kUsbFlight).empty());
         }},
        {"UsbPortOverridesTheConfiguredAcmDevice",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-port", "/dev/ttyACM97", "--usb-connected-flight", "on"},
         1,
         "",
         {"Find the target ttyACM device , path:/dev/ttyACM97", kConfigOk, "Set ACM device:/dev/ttyACM97", kAcmDown,
          kAcmUnavailable, kCommandFailed},
         {},
         nullptr,
         [](const Bench &b) { EXPECT_TRUE(b.sim.aircraft.received().size() > 0); }},
        {"PowerSupplyOnKx07V2",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--power-supply", "on"},
         0,
         "",
         {kAuthorityOk, "STATUS doProcessPowerSupplyCtrl: Trying to set power supply for KX07 extension board as [enable]"},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // The optional tells "switched off" from "never set", so the expected value is
             // wrapped too and an aircraft that got no request would not match.
             EXPECT_EQ(b.sim.aircraft.extensionBoardPower(), std::optional<bool>(true));
             auto frames = requests(b.sim.aircraft, sim::cmd::kPowerSupply);
             expectFrames(frames, {{0x00, 0x01}});
             // The payload says what is asked; these three fields show that the request is
             // addressed correctly, carries the tool's identity and asks for an acknowledgement.
             EXPECT_EQ(frames[0].receiver, 0xE4);
             EXPECT_EQ(frames[0].sender, 42);
             EXPECT_EQ(frames[0].needAck, 2);
         }},
        {"PowerSupplyOffKx07V2",
         sim::Model::kx07v2(),
         {"--power-supply", "off", "--config-file", "UserConfig.txt"},
         0,
         "",
         {"STATUS doProcessPowerSupplyCtrl: Trying to set power supply for KX07 extension board as [disable]"},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // Must be an explicit false: an aircraft that never got the request holds no value
             // and would fail here. The payload differs from the "on" row in its second byte only.
             // This row also puts --config-file last, so the position of that option does not
             // matter.
             EXPECT_EQ(b.sim.aircraft.extensionBoardPower(), std::optional<bool>(false));
             expectFrames(requests(b.sim.aircraft, sim::cmd::kPowerSupply), {{0x00, 0x00}});
         }},
        {"PowerSupplyIsRefusedOnKx09",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--power-supply", "on"},
         1,
         "",
         {kAuthorityOk, "ERRORLOG doProcessPowerSupplyCtrl: Power supply setting only for KX07 series!", kCommandFailed},
         {},
         nullptr,
         [](const Bench &b) {
             // Authority has been obtained by then, so the refusal comes from the tool's own check
             // of the model and not from the aircraft. No request goes out, and the board's state
             // stays unset.
             EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kPowerSupply).empty());
             EXPECT_FALSE(b.sim.aircraft.extensionBoardPower().has_value());
         }},
        {"PowerSupplyTimeoutFails",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--power-supply", "on"},
         1,
         "",
         {"ERRORLOG doProcessPowerSupplyCtrl: Set timeout !", kCommandFailed},
         {},
         [](SimBench &s) { s.aircraft.removeAnswer(sim::cmd::kPowerSupply); },
         [](const Bench &b) {
             // One request, three resends.
             EXPECT_EQ(waitCopies(b.sim.aircraft, sim::cmd::kPowerSupply, 4, std::chrono::seconds(10)).size(), 4u);
         }},
        {"SimulationOnKx07V2",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "22.5", "--longitude", "113.9"},
         0,
         "",
         {kAuthorityOk, "STATUS setSimulationOn: Start simulation successfully."},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // The decoded coordinates are compared in degrees with a small tolerance, since they
             // pass through a conversion. The exact bytes of the request are compared separately
             // just below.
             EXPECT_TRUE(b.sim.aircraft.simulationOn());
             EXPECT_NEAR(b.sim.aircraft.state().simulationLatitudeDeg, 22.5, 1e-9);
             EXPECT_NEAR(b.sim.aircraft.state().simulationLongitudeDeg, 113.9, 1e-9);
             expectFrames(requests(b.sim.aircraft, sim::cmd::kSimulation), {kSimulationStart});
         }},
        {"SimulationOnKx09",
         sim::Model::kx09(),
         {"--simulation", "on", "--latitude", "22.5", "--longitude", "113.9", "--config-file", "UserConfig.txt"},
         0,
         "",
         {kAuthorityOk, "STATUS setSimulationOn: Start simulation successfully."},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // The options come in a different order here than in the KX07 V2 row, with
             // --simulation first and the file last, yet the same bytes must go out. Only the
             // sender differs between the models.
             EXPECT_TRUE(b.sim.aircraft.simulationOn());
             expectFrames(requests(b.sim.aircraft, sim::cmd::kSimulation), {kSimulationStart});
             EXPECT_EQ(requests(b.sim.aircraft, sim::cmd::kSimulation)[0].sender, 202);
         }},
        {"SimulationOffKx07V2",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "off"},
         0,
         "",
         {kAuthorityOk, "STATUS setSimulationOn: Stop simulation successfully."},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // The flag is also false when no request arrives at all, as the refused points show,
             // so the exact stop record below is the real proof. Stopping needs no coordinates on
             // the command line.
             EXPECT_FALSE(b.sim.aircraft.simulationOn());
             expectFrames(requests(b.sim.aircraft, sim::cmd::kSimulation), {kSimulationStop});
         }},
        {"SimulationOnWithoutLongitudeFails",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "22.5"},
         1,
         "",
         {kAuthorityOk, "ERRORLOG main: Error: latitude or longitude options not set!"},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) { EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSimulation).empty()); }},
        {"SimulationLatitudeThatIsNoNumberFails",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "abc", "--longitude", "113.9"},
         1,
         "",
         {kAuthorityOk, kCommandFailed},
         {},
         nullptr,
         [](const Bench &b) {
             // Signal 0 means that the tool ended by itself. An exception escaping from number
             // parsing would end it by a signal instead, and the exit code alone would explain
             // less.
             EXPECT_EQ(b.run.signal, 0);
             EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSimulation).empty());
         }},
        {"SimulationLongitudeInfinityFails",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "22.5", "--longitude", "inf"},
         1,
         "",
         {kCommandFailed},
         {},
         nullptr,
         [](const Bench &b) { EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSimulation).empty()); }},
        {"SimulationLatitudeAboveNinetyIsRefusedBeforeAnythingIsSent",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "200", "--longitude", "113.9"},
         1,
         "",
         {kConfigOk, "ERRORLOG main: Error: latitude 200 is outside [-90, 90] degrees!", "ERRORLOG main: Error processing command"},
         {kAuthorityHead, "STATUS setSimulationOn: Start simulation successfully."},
         nullptr,
         nothingSentAndNoSimulation},
        {"SimulationLatitudeBelowMinusNinetyIsRefusedBeforeAnythingIsSent",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "-90.5", "--longitude", "113.9"},
         1,
         "",
         {kConfigOk, "ERRORLOG main: Error: latitude -90.5 is outside [-90, 90] degrees!", "ERRORLOG main: Error processing command"},
         {kAuthorityHead, "STATUS setSimulationOn: Start simulation successfully."},
         nullptr,
         nothingSentAndNoSimulation},
        {"SimulationLongitudeAboveOneEightyIsRefusedBeforeAnythingIsSent",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "22.5", "--longitude", "180.25"},
         1,
         "",
         {kConfigOk, "ERRORLOG main: Error: longitude 180.25 is outside [-180, 180] degrees!", "ERRORLOG main: Error processing command"},
         {kAuthorityHead, "STATUS setSimulationOn: Start simulation successfully."},
         nullptr,
         nothingSentAndNoSimulation},
        {"SimulationLongitudeFarBelowIsRefusedBeforeAnythingIsSent",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "22.5", "--longitude", "-1e300"},
         1,
         "",
         {kConfigOk, "ERRORLOG main: Error: longitude -1e+300 is outside [-180, 180] degrees!", "ERRORLOG main: Error processing command"},
         {kAuthorityHead, "STATUS setSimulationOn: Start simulation successfully."},
         nullptr,
         nothingSentAndNoSimulation},
        {"SimulationAtTheEdgesOfTheRangeStarts",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "-90", "--longitude", "180"},
         0,
         "",
         {kAuthorityOk, "STATUS setSimulationOn: Start simulation successfully."},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // The limits themselves are valid points. The row also shows that "-90" is taken as
             // the value of --latitude although it starts with a dash.
             EXPECT_TRUE(b.sim.aircraft.simulationOn());
             EXPECT_NEAR(b.sim.aircraft.state().simulationLatitudeDeg, -90.0, 1e-9);
             EXPECT_NEAR(b.sim.aircraft.state().simulationLongitudeDeg, 180.0, 1e-9);
         }},
        {"SimulationRefusedByTheAircraftFails",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--simulation", "on", "--latitude", "22.5", "--longitude", "113.9"},
         1,
         "",
         {"ERRORLOG setSimulationOn: start simulation failed.", kCommandFailed},
         {},
         [](SimBench &s) { s.aircraft.setAnswerData(sim::cmd::kSimulation, {0x05}); },
         nullptr},
        {"LastCommandOptionWins",
         sim::Model::kx07v2(),
         {"--latitude", "22.5", "--longitude", "113.9", "--usb-connected-flight", "on", "--config-file",
          "UserConfig.txt"},
         0,
         "",
         {kTryUsbOn, kUsbOk, kAuthorityOk, kTryUsbOn, kUsbOk},
         {},
         nullptr,
         [](const Bench &b) {
             // One switch from the start-up and one from the command. Coordinates without
             // --simulation start nothing, even though they were given first and are complete.
             EXPECT_EQ(requests(b.sim.aircraft, sim::cmd::kUsbFlight).size(), 2u);
             EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSimulation).empty());
         }},
        {"LaterLatitudeReplacesTheCommand",
         sim::Model::kx07v2(),
         {"--usb-connected-flight", "on", "--latitude", "22.5", "--config-file", "UserConfig.txt"},
         0,
         "",
         {kAuthorityOk},
         {kCommandFailed},
         nullptr,
         [](const Bench &b) {
             // Only the start-up's switch; the command itself ran nothing.
             EXPECT_EQ(requests(b.sim.aircraft, sim::cmd::kUsbFlight).size(), 1u);
             // The later --latitude became the command, and by itself it does nothing. The tool
             // still obtains authority and exits with 0, so the count is what shows that the
             // earlier --usb-connected-flight was dropped.
             EXPECT_EQ(1u, countOf(b.lines, kTryUsbOn));
         }},
        {"HelpAfterStartUpShowsTheUsage",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on", "--help"},
         0,
         "usage",
         {kConfigOk, kTryUsbOn, kUsbOk},
         {kAuthorityHead},
         nullptr,
         [](const Bench &b) {
             // Help is acted on after the start-up and before authority is requested. The version
             // request below proves that the start-up did talk to the aircraft, in contrast to
             // --version, which sends nothing.
             EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSetControl).empty());
             EXPECT_FALSE(requests(b.sim.aircraft, sim::cmd::kVersion).empty());
         }},
        {"OptionWithoutArgumentIsReportedAndScanningGoesOn",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on", "--usb-port"},
         0,
         "",
         {"ERRORLOG main: --usb-port option requires one argument.", kAuthorityOk, kTryUsbOn, kUsbOk},
         {},
         nullptr,
         nullptr},
        {"MissingActionIsAParameterError",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "maybe"},
         1,
         "",
         {"ERRORLOG main: Error parsing your parameters! See --help option.",
          "ERRORLOG main: Refused argument: maybe; the command needs the action on or off"},
         {kAuthorityHead},
         nullptr,
         [](const Bench &b) { EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSetControl).empty()); }},
        {"ConfigurationWithoutAcmPortNeedsTheUsbPortOption",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         1,
         "",
         {kConfigOk, "Cannot get ACM device name !!! Some of these ULKA APIs will be not supported :",
          "ERRORLOG main: Error parsing your parameters! See --help option.",
          "ERRORLOG main: no USB ACM device: set acm_port in the configuration file or give --usb-port /dev/ttyACMx"},
         {},
         [](SimBench &s) {
             // There is no acm_port line, so the tool has no device unless --usb-port gives one.
             // The keys are written without blanks around the colon, a form that must be read as
             // well, since the row expects the configuration to be accepted.
             s.dir.write("UserConfig.txt", "device:" + s.aircraft.serialPath() + "\nbaudrate:921600\n");
         },
         nullptr},
        {"NoConfigurationFileFound",
         sim::Model::kx07v2(),
         {"--config-file", "settings", "--usb-connected-flight", "on"},
         1,
         "User configuration file not found\nTried @/UserConfig.txt (no argument names a readable .txt file)\n",
         {},
         {kConfigOk},
         [](SimBench &s) {
             // Neither a ".txt" argument nor UserConfig.txt: an existing file without ".txt" in
             // its name is never taken.
             s.dir.write("settings", "device : /dev/ttyUSB0\nbaudrate : 921600\n");
             // The tool falls back to UserConfig.txt in its directory when no argument names a
             // usable file. The bench's own copy would be found there, so it has to go for the
             // search to fail.
             std::remove((s.dir.path() + "/UserConfig.txt").c_str());
         },
         [](const Bench &b) {
             // This error goes to standard error alone, and the tool ends before it opens a port.
             EXPECT_EQ(b.run.out, "");
             EXPECT_TRUE(b.sim.aircraft.received().empty());
         }},
        {"ConfigurationWithoutBaudrateIsMalformed",
         sim::Model::kx07v2(),
         {"--config-file", "other.txt", "--usb-connected-flight", "on"},
         1,
         "User configuration file is not correctly formatted.\nNo baudrate line with a number (baudrate : 921600 at the "
         "start of a line) (other.txt)\n",
         {"There's an error with your UserConfig.txt file.", "Recommended format of UserConfig.txt :",
          "device : /dev/ttyUSBx", "baudrate : 921600", "acm_port : /dev/ttyACMx"},
         {kConfigOk},
         [](SimBench &s) { s.dir.write("other.txt", "device : /dev/ttyUSB0\nbaudrate :\nacm_port : /dev/ttyACM0\n"); },
         [](const Bench &b) { EXPECT_TRUE(b.sim.aircraft.received().empty()); }},
        {"ConfigurationKeyAfterBlanksIsMalformed",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         1,
         "User configuration file is not correctly formatted.\nNo device line with a value (device : /dev/ttyUSBx at the "
         "start of a line) (UserConfig.txt)\n",
         {"There's an error with your UserConfig.txt file."},
         {},
         [](SimBench &s) {
             // Only the two blanks before "device" are wrong; the paths are the bench's working
             // ones. The expected message therefore shows that a key must stand at the very start
             // of its line.
             s.dir.write("UserConfig.txt", "  device : " + s.aircraft.serialPath() +
                                               "\nbaudrate : 921600\nacm_port : " + s.aircraft.acmPath() + "\n");
         },
         nullptr},
        {"ConfigurationDevicePathTooLongIsMalformed",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         1,
         "User configuration file is not correctly formatted.\ndevice path /dev/serial/by-id/usb-fc0 has 25 characters; a "
         "device path may have at most 19 (UserConfig.txt)\n",
         {"There's an error with your UserConfig.txt file."},
         {},
         [](SimBench &s) {
             // The path has 25 characters where 19 are allowed. It is rejected while the file is
             // read, by its length, before the tool tries to open the device.
             s.dir.write("UserConfig.txt", "device : /dev/serial/by-id/usb-fc0\nbaudrate : 921600\nacm_port : " +
                                               s.aircraft.acmPath() + "\n");
         },
         nullptr},
        {"FlightControllerDeviceThatFailsToOpen",
         sim::Model::kx07v2(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         1,
         "",
         {kConfigOk, "ERRORLOG initVehicle: Failed to initialize Linker channel",
          "ERRORLOG initVehicle: Serial device /dev/ttyNOSUCH0: cannot open: No such file or directory", kNoVehicle},
         {kAuthorityHead},
         [](SimBench &s) {
             // The ACM path is valid and only the serial device is missing, so the row shows that
             // the serial link is essential: without it there is no vehicle, whereas a missing ACM
             // link lets the start-up go on.
             s.dir.write("UserConfig.txt",
                         "device : /dev/ttyNOSUCH0\nbaudrate : 921600\nacm_port : " + s.aircraft.acmPath() + "\n");
         },
         [](const Bench &b) { EXPECT_TRUE(b.sim.aircraft.received().empty()); }},
        {"FirstGenerationKx07IsRefused",
         sim::Model::kx07(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         1,
         "",
         {"STATUS functionalSetUp: Shake hand with drone successfully by getting drone version.",
          "ERRORLOG functionalSetUp: Only support KX07 V2 series and KX09!", kNoVehicle},
         {kAuthorityHead},
         nullptr,
         [](const Bench &b) {
             // The aircraft answers the first version request, so the handshake succeeds and the
             // model is refused at once. A single request shows that a refusal is not retried,
             // unlike silence, which is retried twenty times.
             EXPECT_EQ(requests(b.sim.aircraft, sim::cmd::kVersion).size(), 1u);
             EXPECT_TRUE(requests(b.sim.aircraft, sim::cmd::kSetControl).empty());
         }},
        {"AuthorityInProgressIsAskedAgain",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         0,
         "",
         {kAuthorityOk, kUsbOk},
         {"STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_IN_PROGRESS"},
         [](SimBench &s) {
             // The aircraft answers "in progress" three times and grants authority on the fourth
             // request, hence the four equal records expected below.
             sim::Faults f;
             f.inProgress = 3;
             s.aircraft.setFaults(sim::cmd::kSetControl, f);
         },
         [](const Bench &b) {
             expectFrames(requests(b.sim.aircraft, sim::cmd::kSetControl), {{0x01}, {0x01}, {0x01}, {0x01}});
             // The intermediate answers are not logged, as the absent line states; only the final
             // result is, and only once.
             EXPECT_EQ(1u, countOf(b.lines, kAuthorityOk));
         }},
        {"AuthorityForeverInProgressIsBounded",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         0,
         "",
         {kAuthorityHead, "STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_IN_PROGRESS", kTryUsbOn, kUsbOk},
         {kAuthorityOk},
         [](SimBench &s) {
             // 1000 is far beyond the 21 requests the tool makes, so authority is never granted
             // during the run. The tool logs the last answer, goes on with the command and still
             // exits with 0, because the simulated aircraft accepts the USB switch without
             // authority.
             sim::Faults f;
             f.inProgress = 1000;
             s.aircraft.setFaults(sim::cmd::kSetControl, f);
         },
         [](const Bench &b) {
             // The first request and 20 repeats.
             EXPECT_EQ(requests(b.sim.aircraft, sim::cmd::kSetControl).size(), 21u);
         }},
        {"SilentAuthorityStillRunsTheCommand",
         sim::Model::kx09(),
         {"--config-file", "UserConfig.txt", "--simulation", "off"},
         0,
         "",
         {kAuthorityHead, "ERRORLOG getCommonErrorCodeMessage: NO_RESPONSE_ERROR",
          "STATUS setSimulationOn: Stop simulation successfully."},
         {},
         [](SimBench &s) { s.aircraft.removeAnswer(sim::cmd::kSetControl); },
         [](const Bench &b) {
             // With the answer removed, one authority call goes unanswered and is sent three times
             // in all. The tool logs the missing response and then runs the command regardless, so
             // the exit code is 0.
             auto all = waitCopies(b.sim.aircraft, sim::cmd::kSetControl, 3, std::chrono::seconds(10));
             ASSERT_EQ(all.size(), 3u);
             // Equal sequence numbers show that the first and the last are copies of one request
             // and not separate attempts.
             EXPECT_EQ(all[0].seq, all[2].seq);
             // Arrival stamps: a reader late for the first copy shrinks the gaps after it, so the
             // bound spans two tries (it fails only if that reader was more than 550 ms late). The
             // spacing of each try is proven in-process, from the call's own stamp.
             auto spread = all[2].at - all[0].at;
             EXPECT_GE(spread, std::chrono::milliseconds(450));
         }},
    };
    return all;
}

// Needs no members of its own; it gives the table's test GetParam and a suite name.
class ConfigToolRun : public testing::TestWithParam<ToolCase> {};

}  // namespace

// Runs one row: start a bench, let prepare adjust it, run the tool to its end, then compare exit
// code, standard error and standard output before the row's own check looks at the aircraft. The
// common checks mostly use EXPECT, so one run reports as many differences as it can.
TEST_P(ConfigToolRun, Behaves) {
    const ToolCase &c = GetParam();
    // Each row gets its own bench, so faults, removed answers and rewritten files from one row
    // cannot reach the next.
    SimBench bench(c.model, c.acm);
    ASSERT_TRUE(bench.started) << bench.error;
    // A std::function made from nullptr is empty, and calling it would throw, hence the test here
    // and the one before check.
    if (c.prepare) {
        c.prepare(bench);
    }
    ToolRun run = bench.run(c.args);
    // Stops here on a timeout, because the exit code and output of a run that did not finish would
    // only add misleading failures.
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // "@" in the expected standard error stands for the bench's directory.
    std::string err;
    // The directory is not known when the table is built, so the path is put in here: "Tried
    // @/UserConfig.txt" becomes the bench's path followed by "/UserConfig.txt". Every "@" is
    // replaced, so an expected text cannot contain a literal one.
    for (char ch : c.err) {
        err += ch == '@' ? bench.dir.path() : std::string(1, ch);
    }
    // The usage text contains the program's path, so it is produced for the path the bench runs.
    // Standard error is compared whole, which means that a row with an empty text also proves that
    // nothing was written there.
    EXPECT_EQ(run.err, c.err == "usage" ? expectedUsage(toolPath()) : err);
    std::vector<std::string> lines = describe(run.out);
    EXPECT_TRUE(inOrder(lines, c.outInOrder)) << run.out;
    for (const auto &absent : c.outAbsent) {
        EXPECT_EQ(countOf(lines, absent), 0u) << absent << "\n" << run.out;
    }
    if (c.check) {
        c.check(Bench{bench, run, lines});
    }
}

// The tests are named Cases/ConfigToolRun.Behaves/ followed by the row's name, which is the form a
// test filter needs to pick a single row.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigToolRun, testing::ValuesIn(cases()), nameOf);

// The only long case: the tool gives up after twenty unanswered version requests.
TEST(ConfigToolSilentAircraft, GivesUpAfterTwentyHandshakes) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    // Set before the tool starts, so that not even the first version request is answered.
    bench.aircraft.setSilent(true);
    // The time limit has to cover twenty unanswered requests and the one-second pause announced
    // after each, so it is much longer than a normal run needs.
    ToolRun run = bench.run({"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
                            std::chrono::seconds(110));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = describe(run.out);
    Strings wanted;
    // Builds 40 lines, from "(1/20)" to "(20/20)", each followed by the retry notice. The notice
    // is expected even after the last try; only then comes the error that the vehicle is not
    // initialized.
    for (int i = 1; i <= 20; ++i) {
        wanted.push_back("STATUS functionalSetUp: Shake hand with drone Fail ! Cannot get drone version. (" +
                         std::to_string(i) + "/20)");
        wanted.push_back("STATUS functionalSetUp: Try again after 1 second ......");
    }
    wanted.push_back(kNoVehicle);
    EXPECT_TRUE(inOrder(lines, wanted)) << run.out;
    // One request for each try, and no authority request after the handshake has failed.
    EXPECT_EQ(requests(bench.aircraft, sim::cmd::kVersion).size(), 20u);
    EXPECT_TRUE(requests(bench.aircraft, sim::cmd::kSetControl).empty());
}

// The USB ACM peer never reads its line: the flight controller's commands still work, every
// send on the stuck line fails within its bound, and the tool ends with its error.
TEST(ConfigToolStuckAcm, FailsTheUsbCommandAndExits) {
    // The bench is told to leave out its own ACM side, because this test supplies a
    // pseudo-terminal whose master end it never reads.
    SimBench bench(sim::Model::kx07v2(), false);
    ASSERT_TRUE(bench.started) << bench.error;
    sim::PtyPair acm;
    ASSERT_TRUE(acm.open()) << acm.error();
    // Keeps the simulated aircraft's serial path, so that link works normally, and points only the
    // ACM link at the stuck line.
    bench.dir.write("UserConfig.txt", "device : " + bench.aircraft.serialPath() +
                                          "\nbaudrate : 921600\nacm_port : " + acm.slavePath() + "\n");
    // Fill the line from a descriptor of the test's own until it takes nothing more.
    int filler = open(acm.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    std::vector<uint8_t> junk(4096, 0);
    // Counts failed writes in a row, and any success sets the count back to 0. A single refusal is
    // not enough, because the kernel can move data between its terminal buffers a moment later and
    // make room again. Three refusals with 30 ms after each show that the line stays full.
    for (int settled = 0; settled < 3;) {
        // The descriptor is non-blocking, so a full line makes write return -1. A blocking write
        // would hang the test here.
        if (write(filler, junk.data(), junk.size()) > 0) {
            settled = 0;
            continue;
        }
        ++settled;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ToolRun run = bench.run({"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
                            std::chrono::seconds(60));
    // Closed only after the tool has ended, so the slave side stays open from the filling until
    // the run is over.
    close(filler);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    std::vector<std::string> lines = describe(run.out);
    // The try line is expected twice: the start-up's switch fails on the stuck line, the tool
    // still goes on to obtain authority, and then the command's own switch fails as well. Only the
    // second failure is fatal.
    EXPECT_TRUE(inOrder(lines, {kConfigOk, kTryUsbOn, kAuthorityHead, kAuthorityOk, kTryUsbOn,
                                "ERRORLOG setUSBFlightOn: Configure usb-connected-flight failed! Cannot take off !"}))
        << run.out;
    EXPECT_EQ(countOf(lines, kUsbOk), 0u);
    // Authority travels over the serial link, so the stuck ACM line neither prevents it nor causes
    // repeats.
    EXPECT_EQ(requests(bench.aircraft, sim::cmd::kSetControl).size(), 1u);
}

// Two programs on the same ports: the second fails at once, naming the port, and the first,
// held in its handshake meanwhile, goes on and succeeds.
TEST(ConfigToolTwoPrograms, SecondOnTheSamePortsFailsAtOnceAndTheFirstSucceeds) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    // Without answers the first program stays in its handshake and keeps its ports open, which
    // gives the second one time to collide with it.
    bench.aircraft.setSilent(true);
    const Strings args = {"--config-file", "UserConfig.txt", "--usb-connected-flight", "on"};
    ToolRun first;
    // The thread writes first, and refers to bench and args by reference, so first must not be
    // read before the join and no return may come earlier: destroying a thread that is still
    // joinable ends the whole process.
    std::thread holder([&] { first = bench.run(args, std::chrono::seconds(100)); });
    // The first holds its ports once its first version request arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (requests(bench.aircraft, sim::cmd::kVersion).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Kept in a variable instead of being asserted on the spot, because a failed ASSERT would
    // return while the thread is still running. The assertion follows after the join.
    const bool firstStarted = !requests(bench.aircraft, sim::cmd::kVersion).empty();
    ToolRun second;
    if (firstStarted) {
        // The aircraft is still silent at this point, so a quick and specific failure can only
        // come from the port being in use and not from any answer.
        second = bench.run(args, std::chrono::seconds(30));
    }
    // Must come before the join. The first program is still retrying and succeeds on a later try;
    // if the silence lasted, it would use up its twenty tries and fail.
    bench.aircraft.setSilent(false);
    holder.join();
    ASSERT_TRUE(firstStarted);

    ASSERT_FALSE(second.timedOut) << second.out;
    EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
    // The message must name the serial port and give the lock as the reason, so that a user can
    // tell a busy port from one that is missing.
    EXPECT_TRUE(inOrder(describe(second.out),
                        {kConfigOk, "ERRORLOG initVehicle: Failed to initialize Linker channel",
                         "ERRORLOG initVehicle: Serial device " + bench.aircraft.serialPath() +
                             " is in use by another program (it holds the port's lock)",
                         kNoVehicle}))
        << second.out;
    EXPECT_EQ(countOf(describe(second.out), kAuthorityHead), 0u);

    ASSERT_FALSE(first.timedOut) << first.out;
    // The second program's attempt must leave the first one's ports as they were: it completes the
    // handshake, obtains authority and carries out the command.
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(inOrder(describe(first.out), {kConfigOk, kAuthorityOk, kTryUsbOn, kUsbOk})) << first.out;
    // Every request the aircraft saw came from the first program, one sequence number each.
    const auto control = copies(bench.aircraft, sim::cmd::kSetControl);
    // A second request here would mean that the other program got as far as asking for authority,
    // or that the first one had to repeat itself.
    EXPECT_EQ(control.size(), 1u);
}
