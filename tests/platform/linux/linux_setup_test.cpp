/*
 * Tests LinuxSetup from its arguments to a running vehicle. The first part runs setupEnvironment()
 * against scratch directories and compares the exact text printed, the error thrown and the
 * settings read. The second part starts a simulated aircraft, writes a configuration holding that
 * aircraft's device paths, and checks which links, vehicle and log lines result. Working
 * directory, captured stdout and the Platform singleton belong to the whole process, so the cases
 * cannot run side by side in one process, and a setup has to be torn down before the aircraft it
 * talks to.
 */
#include "platform/linux/linux_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/linker.h"
#include "support/log_line.h"
#include "link/platform.h"
#include "sim/aircraft.h"
#include "support/sim_bench.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
namespace sim = KRO::ULKA::sim;

namespace {

// The messages here are compared character for character with captured stdout, so the blanks
// before the line breaks count.
const std::string kOk = "User Configuration read successfully. \n\n";
const std::string kFormat =
    "Recommended format of UserConfig.txt :\n"
    "device : /dev/ttyUSBx\n"
    "baudrate : 921600\n"
    "acm_port : /dev/ttyACMx\n"
    "\n";
const std::string kBad = "There's an error with your UserConfig.txt file.\n" + kFormat;
// Follows kOk in the expected output when the file was read but has no acm_port line; the start-up
// still goes on in that case.
const std::string kNoAcm =
    "Cannot get ACM device name !!! Some of these ULKA APIs will be not supported :\n"
    "   GimbalManager APIs\n"
    "   CameraManager APIs\n"
    "   Advance sensing APIs\n" +
    kFormat;

const std::string kFull = "device : /dev/ttyUSB0\nbaudrate : 921600\nacm_port : /dev/ttyACM0\n";
// Differs from kFull in its baud rate as well as in the missing acm_port, so the value read tells
// which of two files was used.
const std::string kNoAcmPort = "device : /dev/ttyUSB0\nbaudrate : 115200\n";

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp writes the generated name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ulka-setup-XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        // An empty path records that no directory was made, and the destructor then removes
        // nothing.
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir() {
        if (!path_.empty() && std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
            // A scratch directory left behind is harmless.
        }
    }
    const std::string &path() const { return path_; }
    // Creates or overwrites the file and returns its full path. The stream is a temporary, so it
    // is flushed and closed at the end of its statement, before a caller can open the file.
    std::string write(const std::string &name, const std::string &content) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

// Builds the argc and argv pair that main() would receive. The pointers lead into the strings held
// by the same object, so it must outlive their use and the strings must not be changed or moved
// afterwards.
struct Argv {
    explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
        // By reference: a copy of the string would be gone after the loop step and leave its
        // pointer dangling.
        for (auto &s : strings) {
            pointers.push_back(s.data());
        }
        // argv[argc] is null by convention; argc() counts the strings and so leaves this entry
        // out.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char *> pointers;
};

// A LinuxSetup torn down completely, the Linker included, so each case ends with no task left.
struct SetupHolder {
    ~SetupHolder() {
        if (setup != nullptr) {
            // Read before the setup is deleted, since the field goes with it. The Linker is
            // deleted second, so it still exists while the setup's destructor runs.
            Linker *linker = setup->linker;
            delete setup;
            delete linker;
        }
    }
    // Stays null when the LinuxSetup constructor throws, and the destructor then has nothing to
    // do.
    LinuxSetup *setup = nullptr;
};

// "@" in a case's texts stands for the scratch directory.
std::string expand(const std::string &text, const std::string &dir) {
    std::string out;
    for (char c : text) {
        out += c == '@' ? dir : std::string(1, c);
    }
    return out;
}

// One start-up: the files and arguments go in, and either the failure text or the settings come
// out.
struct EnvCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // in the scratch directory
    std::vector<std::string> args;                           // after the program name
    std::string failure;                                     // empty: no failure expected
    // Compared as it stands, without expand(), so an expected output cannot mention the scratch
    // directory.
    std::string out;
    // This and the fields below are checked just for cases without a failure.
    std::string device;
    unsigned baudrate;
    std::string acm;
    std::string sampleCase;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the structure.
void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.name; }

const std::vector<EnvCase> &envCases() {
    // The cases pin down precedence. In FirstTxtArgumentThatOpensWins missing.txt cannot be
    // opened, so b.txt is taken and c.txt ignored, which shows as 115200 and no ACM device. The
    // walk over the arguments also stops at the first ACM path or one-character argument: "a"
    // before "/dev/ttyACM3" sets the sample case and leaves the ACM device from the file, and with
    // the two kinds swapped the ACM path wins and "7" is ignored.
    static const std::vector<EnvCase> all = {
        {"ConfigurationFromTheArgumentsAndAcmOverride",
         {{"a.txt", kFull}, {"UserConfig.txt", kNoAcmPort}},
         {"--config-file", "@/a.txt", "--usb-port", "/dev/ttyACM1", "--usb-connected-flight", "on"},
         "",
         "Find the target ttyACM device , path:/dev/ttyACM1\n" + kOk + "Set ACM device:/dev/ttyACM1\n",
         "/dev/ttyUSB0",
         921600,
         "/dev/ttyACM1",
         ""},
        {"UserConfigInTheCurrentDirectory",
         {{"UserConfig.txt", kFull}},
         {"--usb-connected-flight", "on"},
         "",
         kOk,
         "/dev/ttyUSB0",
         921600,
         "/dev/ttyACM0",
         ""},
        {"FirstTxtArgumentThatOpensWins",
         {{"b.txt", kNoAcmPort}, {"c.txt", kFull}},
         {"--config-file", "@/missing.txt", "@/b.txt", "@/c.txt"},
         "",
         kOk + kNoAcm,
         "/dev/ttyUSB0",
         115200,
         "",
         ""},
        {"TxtDirectoryIsNoConfigurationFile",
         {{"UserConfig.txt", kFull}},
         {"--config-file", "@/dir.txt", "--simulation", "off"},
         "",
         kOk,
         "/dev/ttyUSB0",
         921600,
         "/dev/ttyACM0",
         ""},
        {"NoConfigurationFileAnywhere",
         {{"settings", kFull}},
         {"--config-file", "@/settings", "--usb-connected-flight", "on"},
         "User configuration file not found\nTried @/UserConfig.txt (no argument names a readable .txt file)",
         "",
         "",
         0,
         "",
         ""},
        {"MalformedConfiguration",
         {{"UserConfig.txt", "device : /dev/ttyUSB0\nbaudrate :\nacm_port : /dev/ttyACM0\n"}},
         {"--usb-connected-flight", "on"},
         "User configuration file is not correctly formatted.\nNo baudrate line with a number (baudrate : 921600 at "
         "the start of a line) (@/UserConfig.txt)",
         kBad,
         "",
         0,
         "",
         ""},
        {"DevicePathLongerThanTheLimitIsNamedWithTheLimit",
         {{"UserConfig.txt", "device : /dev/serial/by-id/usb-fc0\nbaudrate : 921600\nacm_port : /dev/ttyACM0\n"}},
         {"--usb-connected-flight", "on"},
         "User configuration file is not correctly formatted.\ndevice path /dev/serial/by-id/usb-fc0 has 25 "
         "characters; a device path may have at most 19 (@/UserConfig.txt)",
         kBad,
         "",
         0,
         "",
         ""},
        {"WithoutAcmPortTheAcmArgumentStillSetsTheDevice",
         {{"u.txt", kNoAcmPort}},
         {"@/u.txt", "/dev/ttyACM0", "on"},
         "",
         "Find the target ttyACM device , path:/dev/ttyACM0\n" + kOk + kNoAcm + "Set ACM device:/dev/ttyACM0\n",
         "/dev/ttyUSB0",
         115200,
         "/dev/ttyACM0",
         ""},
        {"OneCharacterArgumentEndsTheWalkBeforeTheAcmArgument",
         {{"u.txt", kFull}},
         {"@/u.txt", "a", "/dev/ttyACM3"},
         "",
         "Find sample case parameter : a\n" + kOk + "Set sample case:a\n",
         "/dev/ttyUSB0",
         921600,
         "/dev/ttyACM0",
         "a"},
        {"AcmArgumentEndsTheWalkBeforeAOneCharacterArgument",
         {{"u.txt", kFull}},
         {"@/u.txt", "/dev/ttyACM2", "7"},
         "",
         "Find the target ttyACM device , path:/dev/ttyACM2\n" + kOk + "Set ACM device:/dev/ttyACM2\n",
         "/dev/ttyUSB0",
         921600,
         "/dev/ttyACM2",
         ""},
        {"AcmArgumentMustBeginWithTheDevicePrefix",
         {{"u.txt", kFull}},
         {"@/u.txt", "--usb-port=/dev/ttyACM1", "x/dev/ttyACM1"},
         "",
         kOk,
         "/dev/ttyUSB0",
         921600,
         "/dev/ttyACM0",
         ""},
    };
    return all;
}

// GoogleTest builds the test name from this, so the case names must be unique and made of letters
// and digits.
std::string envName(const testing::TestParamInfo<EnvCase> &info) { return info.param.name; }

// A start-up whose flight-controller device does not exist: the environment is read and the link
// is never opened, which leaves setupEnvironment free to be tried on its own.
class SetupEnvironment : public testing::TestWithParam<EnvCase> {
protected:
    void SetUp() override {
        // Names a device that is absent, so the constructor gets through the configuration but
        // ends without a vehicle.
        base_.write("base.txt", "device : /dev/ttyNOSUCH0\nbaudrate : 921600\n");
        Argv argv({"linux_setup_test", base_.path() + "/base.txt"});
        // Captured and dropped, so this first start-up's output cannot mix with the text the test
        // compares.
        testing::internal::CaptureStdout();
        holder_.setup = new LinuxSetup(argv.argc(), argv.argv(), false);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(holder_.setup->getVehicle(), nullptr);
        // The tables are registered again below, which is only sound while no task runs.
        delete holder_.setup->linker;
        // Cleared so that SetupHolder does not delete the Linker a second time; deleting null does
        // nothing.
        holder_.setup->linker = nullptr;
    }
    // Members are destroyed in reverse order, so the setup in holder_ goes before the directory
    // its configuration came from.
    ScratchDir base_;
    SetupHolder holder_;
};

}  // namespace

// Lays out the case's files, moves into the directory, calls setupEnvironment() a second time on
// the prepared setup, and compares what it printed, threw and stored.
TEST_P(SetupEnvironment, LocatesAndReadsTheConfiguration) {
    const EnvCase &c = GetParam();
    ScratchDir dir;
    // Present in every case, though a single case names it: a directory whose name ends in .txt
    // must be passed over in favour of UserConfig.txt.
    ASSERT_EQ(::mkdir((dir.path() + "/dir.txt").c_str(), 0755), 0);
    for (const auto &f : c.files) {
        dir.write(f.first, f.second);
    }
    // The fallback UserConfig.txt is looked up in the current directory, which this changes for
    // the whole process.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Stands in the place of the program name, so the case's own arguments begin at index 1.
    std::vector<std::string> args{"linux_setup_test"};
    for (const auto &a : c.args) {
        args.push_back(expand(a, dir.path()));
    }
    Argv argv(args);

    std::string failure;
    testing::internal::CaptureStdout();
    // The error is caught here so that the capture below is ended on both paths; a capture left
    // open would break the next one.
    try {
        holder_.setup->setupEnvironment(argv.argc(), argv.argv());
    } catch (const LinuxSetupError &e) {
        failure = e.what();
    }
    std::string out = testing::internal::GetCapturedStdout();
    // One comparison serves both outcomes: a case that expects success has an empty text, and any
    // error thrown makes the left side non-empty.
    EXPECT_EQ(failure, expand(c.failure, dir.path()));
    EXPECT_EQ(out, c.out);
    if (c.failure.empty()) {
        // The expected devices differ from the absent one read in SetUp(), so settings left over
        // from the first read would fail here.
        KRO_Environment *env = holder_.setup->getEnvironment();
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(env->getDevice(), c.device);
        EXPECT_EQ(env->getBaudrate(), c.baudrate);
        EXPECT_EQ(env->getDeviceAcm(), c.acm);
        EXPECT_EQ(env->getSampleCase(), c.sampleCase);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupEnvironment, testing::ValuesIn(envCases()), envName);

TEST(LinuxSetupFailures, UnreadableCurrentDirectoryIsReported) {
    ScratchDir dir;
    const std::string gone = dir.path() + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    // Linux lets a process remove the directory it stands in; asking for the current directory
    // then fails, which is the condition wanted.
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    // No argument ends in .txt, so the search has to fall back to the current directory.
    Argv argv({"linux_setup_test", "--usb-connected-flight", "on"});
    try {
        LinuxSetup setup(argv.argc(), argv.argv(), false);
        // Reached just when the constructor returned without throwing.
        FAIL() << "the start-up went on";
    } catch (const LinuxSetupError &e) {
        EXPECT_STREQ(e.what(), "Error getting current directory");
    }
}

namespace {
// Accepts and discards the text, so registering it many times adds no output.
E_UlkaStat quietConsole(const uint8_t *, uint16_t) { return ULKA_STAT_OK; }
}  // namespace

TEST(LinuxSetupFailures, RefusedConsoleRegistrationEndsTheStartUp) {
    const T_UlkaLoggerConsole console = {ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, quietConsole};
    // Registers the same console until the Platform refuses it. With the room for consoles used
    // up, the registration made during start-up is the one that fails; the loop relies on that
    // room being limited.
    while (Singleton<Platform>::instance().registerLoggerConsole(&console)) {
    }
    ScratchDir dir;
    // A complete configuration, so that a bad file cannot be the cause of the error expected
    // below.
    std::string cfg = dir.write("UserConfig.txt", kFull);
    Argv argv({"linux_setup_test", cfg});
    try {
        LinuxSetup setup(argv.argc(), argv.argv(), false);
        FAIL() << "the start-up went on";
    } catch (const LinuxSetupError &e) {
        EXPECT_STREQ(e.what(), "logger console register fail");
    }
}

// ---- the link and the vehicle, against the simulated aircraft ----

namespace {

// One start-up against a simulated aircraft model, with the state and the log lines it must leave.
struct VehicleCase {
    const char *name;
    sim::Model model;
    // UserConfig.txt for the aircraft's serial and ACM paths.
    std::string (*config)(const std::string &serial, const std::string &acm);
    bool vehicle;
    bool environmentKept;  // only a failed vehicle start-up discards the configuration
    bool acmUp;
    // How many requests to switch the USB flight mode the aircraft must have received, zero
    // included.
    size_t usbFlightRequests;
    std::vector<std::string> logged;  // "TAG func: message", in order
};

void PrintTo(const VehicleCase &c, std::ostream *os) { *os << c.name; }

std::string vehicleName(const testing::TestParamInfo<VehicleCase> &info) { return info.param.name; }

std::string bothLinks(const std::string &serial, const std::string &acm) {
    return "device : " + serial + "\nbaudrate : 921600\nacm_port : " + acm + "\n";
}
std::string noSuchAcm(const std::string &serial, const std::string &) {
    return "device : " + serial + "\nbaudrate : 921600\nacm_port : /dev/ttyNOSUCH1\n";
}
std::string noSuchSerial(const std::string &, const std::string &acm) {
    return "device : /dev/ttyNOSUCH0\nbaudrate : 921600\nacm_port : " + acm + "\n";
}
// The device itself is good here, so the start-up fails on the rate of 600 alone.
std::string unsupportedBaudrate(const std::string &serial, const std::string &acm) {
    return "device : " + serial + "\nbaudrate : 600\nacm_port : " + acm + "\n";
}

// Cuts the captured text at line breaks and rewrites each line that parses as a log line to "TAG
// func: message"; other output is dropped. A last line without a break is still taken: for "a\nb"
// the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop ends.
std::vector<std::string> logLines(const std::string &out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        ulka_test::logline::Head head;
        if (ulka_test::logline::parse(out.substr(start, end - start), head)) {
            lines.push_back(head.tag + " " + head.func + ": " + head.message);
        }
        start = end + 1;
    }
    return lines;
}

// Tells whether wanted appears in lines in that order, with other lines allowed between. For
// wanted A, B the lines A, X, B move w to 1 and then 2, which passes; B, A stop at 1 and fail. An
// empty wanted list passes at once.
bool inOrder(const std::vector<std::string> &lines, const std::vector<std::string> &wanted) {
    size_t w = 0;
    for (const auto &l : lines) {
        if (w < wanted.size() && l == wanted[w]) {
            ++w;
        }
    }
    return w == wanted.size();
}

// The aircraft alone: LinuxSetup registers the tables and brings up the link itself, and the
// case's SetupHolder takes it down before the bench goes.
ulka_test::SimBenchOptions aircraftOnly(const sim::Model &model, bool firewall) {
    ulka_test::SimBenchOptions o;
    o.model = model;
    o.firewall = firewall;
    o.tables = 0;
    o.link = false;
    return o;
}

class SetupVehicle : public testing::TestWithParam<VehicleCase> {};

}  // namespace

TEST_P(SetupVehicle, BringsUpTheLinkAndTheVehicle) {
    const VehicleCase &c = GetParam();
    // A KX09's firewall answers, or the start-up waits out its bound.
    ulka_test::SimBench bench(aircraftOnly(c.model, true));
    ASSERT_TRUE(bench.start());
    sim::Aircraft &aircraft = bench.aircraft;
    ScratchDir dir;
    std::string cfg = dir.write("UserConfig.txt", c.config(aircraft.serialPath(), aircraft.acmPath()));

    Argv argv({"linux_setup_test", "--config-file", cfg});
    // Declared after the bench and the scratch directory, so it is destroyed before them and
    // closes the link while the aircraft still exists.
    SetupHolder holder;
    testing::internal::CaptureStdout();
    holder.setup = new LinuxSetup(argv.argc(), argv.argv(), false);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(holder.setup->getVehicle() != nullptr, c.vehicle) << out;
    EXPECT_EQ(holder.setup->getEnvironment() != nullptr, c.environmentKept);
    // ASSERT, because the next check dereferences the Linker, which must exist even when no
    // vehicle came up.
    ASSERT_NE(holder.setup->linker, nullptr);
    EXPECT_EQ(holder.setup->linker->isUSBPlugged(), c.acmUp);
    // Compares the number of requests exactly, with up to 100 ms allowed for them to arrive, so a
    // surplus request seen here fails as well as a missing one.
    EXPECT_EQ(aircraft.waitForCount(sim::requestOf(sim::cmd::kUsbFlight), c.usbFlightRequests,
                                    std::chrono::milliseconds(100))
                  .size(),
              c.usbFlightRequests);
    // The aircraft's own state must agree: the mode is on exactly when a request was expected.
    EXPECT_EQ(aircraft.usbConnectedFlight(), c.usbFlightRequests > 0);
    EXPECT_TRUE(inOrder(logLines(out), c.logged)) << out;
}

// The failures differ in how far the start-up gets. A bad ACM path costs the ACM link but not the
// vehicle. A bad serial path or rate leaves no vehicle and no ACM link either, although the ACM
// path is good. The unsupported model is recognised after both links are up, so acmUp is true
// while vehicle and environment are gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupVehicle,
    testing::Values(
        VehicleCase{"Kx07V2SwitchesUsbConnectedFlightOn",
                    sim::Model::kx07v2(),
                    bothLinks,
                    true,
                    true,
                    true,
                    1,
                    {"STATUS setUSBFlightOn: Trying to set usb-connected-flight as [enable]",
                     "STATUS setUSBFlightOn: Configure usb-connected-flight successfully."}},
        VehicleCase{"Kx09LeavesUsbConnectedFlightAlone", sim::Model::kx09(), bothLinks, true, true, true, 0, {}},
        VehicleCase{"AcmDeviceThatFailsToOpenKeepsTheVehicle",
                    sim::Model::kx07v2(),
                    noSuchAcm,
                    true,
                    true,
                    false,
                    0,
                    {"ERRORLOG initVehicle: Failed to initialize ACM Linker channel!",
                     "ERRORLOG initVehicle: Serial device /dev/ttyNOSUCH1: cannot open: No such file or directory"}},
        VehicleCase{"FlightControllerDeviceThatFailsToOpenLeavesNoVehicle",
                    sim::Model::kx07v2(),
                    noSuchSerial,
                    false,
                    true,
                    false,
                    0,
                    {"ERRORLOG initVehicle: Failed to initialize Linker channel",
                     "ERRORLOG initVehicle: Serial device /dev/ttyNOSUCH0: cannot open: No such file or directory"}},
        VehicleCase{"UnsupportedBaudRateLeavesNoVehicle",
                    sim::Model::kx09(),
                    unsupportedBaudrate,
                    false,
                    true,
                    false,
                    0,
                    {"ERRORLOG initVehicle: Failed to initialize Linker channel"}},
        VehicleCase{"FirstGenerationKx07LeavesNoVehicle",
                    sim::Model::kx07(),
                    bothLinks,
                    false,
                    false,
                    true,
                    0,
                    {"ERRORLOG functionalSetUp: Only support KX07 V2 series and KX09!"}}),
    vehicleName);

// The start-up from a path given in code takes any file name, ".txt" or not.
TEST(SetupFromPath, StartsTheVehicleFromAFileNamedInCode) {
    ulka_test::SimBench bench(aircraftOnly(sim::Model::kx07v2(), false));
    ASSERT_TRUE(bench.start());
    sim::Aircraft &aircraft = bench.aircraft;
    ScratchDir dir;
    // The .conf ending matters: as a command-line argument a name without .txt is passed over,
    // while a path given directly is used as it is.
    const std::string cfg = dir.write("aircraft.conf", "device : " + aircraft.serialPath() +
                                                           "\nbaudrate : 921600\nacm_port : " + aircraft.acmPath() + "\n");
    SetupHolder holder;
    testing::internal::CaptureStdout();
    holder.setup = new LinuxSetup(cfg);
    const std::string out = testing::internal::GetCapturedStdout();
    // ASSERT stops the test before the environment is dereferenced below, and prints the captured
    // start-up text as the reason.
    ASSERT_NE(holder.setup->getVehicle(), nullptr) << out;
    EXPECT_EQ(holder.setup->getEnvironment()->getDevice(), aircraft.serialPath());
    EXPECT_EQ(holder.setup->getEnvironment()->getDeviceAcm(), aircraft.acmPath());
    EXPECT_TRUE(inOrder(logLines(out), {"STATUS functionalSetUp: Shake hand with drone successfully by getting drone version."}))
        << out;
}

TEST(SetupFromPath, MissingFileNamesThePathTried) {
    ScratchDir dir;
    const std::string path = dir.path() + "/absent.conf";
    std::string failure;
    try {
        LinuxSetup setup(path);
    } catch (const LinuxSetupError &e) {
        failure = e.what();
    }
    // The message lists the given path alone, so no UserConfig.txt in the current directory is
    // tried as a substitute.
    EXPECT_EQ(failure, "User configuration file not found\nTried " + path);
}
