/*
 * Tests the argument handling of the configuration tool in-process, without starting the tool.
 * Arguments pass through two stages: scanArguments splits them into a command, coordinate texts,
 * plain values and options that lack an argument, and classifyValues then picks the configuration
 * file, the ACM device and the action out of such values. Coordinates stay text during the scan;
 * parsing and range checking are separate steps with their own tables. The tables run their rows
 * in a loop under SCOPED_TRACE, so a failure shows which row it came from. The classification
 * tests need real files, so their fixture makes a temporary directory and works inside it.
 */
#include "tools/config_tool/command_line.h"

#include "tools/config_tool/tool_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using namespace KRO::ULKA;

namespace {

// The argv entries point into the strings of args, so args must stay alive and unchanged during
// the call. No null pointer ends the array, unlike the argv of main, so the scan has to stop at
// the count it is given.
CommandLineScan scan(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    for (const auto &a : args) {
        argv.push_back(a.c_str());
    }
    return scanArguments(static_cast<int>(argv.size()), argv.data());
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(ConfigToolScan, CollectsCommandValuesAndCoordinates) {
    struct Case {
        const char *name;
        Strings args;
        bool help;
        // The last option that can act as a command and has its argument. Latitude and longitude
        // count as such options too, but they do not displace --simulation: "--simulation on
        // --latitude 22.5" keeps --simulation, while "--usb-connected-flight on --latitude 22.5"
        // ends with --latitude.
        std::string command;
        std::string latitude;
        std::string longitude;
        // Program path first, then the arguments of the options that are not coordinates, in
        // command-line order. In the row with "stray", "extra" and "more", those three follow no
        // waiting option and are dropped, which leaves tool, c.txt and off.
        Strings values;
        // Options that ended the line while still waiting for an argument. A command option that
        // ends up here does not set the command.
        Strings missing;
    };
    const Case cases[] = {
        {"command and configuration file",
         {"tool", "--config-file", "UserConfig.txt", "--usb-connected-flight", "on"},
         false, "--usb-connected-flight", "", "", {"tool", "UserConfig.txt", "on"}, {}},
        {"simulation stays the command after the coordinates",
         {"tool", "--simulation", "on", "--latitude", "22.5", "--longitude", "113.9", "--config-file",
          "UserConfig.txt"},
         false, "--simulation", "22.5", "113.9", {"tool", "on", "UserConfig.txt"}, {}},
        {"the last command option wins",
         {"tool", "--latitude", "22.5", "--longitude", "113.9", "--usb-connected-flight", "on", "--config-file",
          "UserConfig.txt"},
         false, "--usb-connected-flight", "22.5", "113.9", {"tool", "on", "UserConfig.txt"}, {}},
        {"a later latitude replaces the command",
         {"tool", "--usb-connected-flight", "on", "--latitude", "22.5", "--config-file", "UserConfig.txt"},
         false, "--latitude", "22.5", "", {"tool", "on", "UserConfig.txt"}, {}},
        {"a later longitude replaces the power-supply command",
         {"tool", "--power-supply", "off", "--longitude", "7", "--config-file", "c.txt"},
         false, "--longitude", "", "7", {"tool", "off", "c.txt"}, {}},
        {"the ACM port is a value",
         {"tool", "--usb-port", "/dev/ttyACM1", "--config-file", "/tmp/a.txt", "--power-supply", "on"},
         false, "--power-supply", "", "", {"tool", "/dev/ttyACM1", "/tmp/a.txt", "on"}, {}},
        {"arguments that follow no option are dropped",
         {"tool", "stray", "--config-file", "c.txt", "extra", "--simulation", "off", "more"},
         false, "--simulation", "", "", {"tool", "c.txt", "off"}, {}},
        {"help anywhere ends the scan",
         {"tool", "--config-file", "c.txt", "--usb-connected-flight", "on", "--help"},
         true, "--usb-connected-flight", "", "", {"tool", "c.txt", "on"}, {}},
        {"help as an option's value is still help",
         {"tool", "--config-file", "--help", "--simulation", "on"}, true, "", "", "", {"tool"}, {}},
        {"an option at the end has no value",
         {"tool", "--config-file", "c.txt", "--usb-connected-flight", "on", "--usb-port"},
         false, "--usb-connected-flight", "", "", {"tool", "c.txt", "on"}, {"--usb-port"}},
        {"a command option at the end names no command",
         {"tool", "--config-file", "c.txt", "on", "--simulation"},
         false, "", "", "", {"tool", "c.txt"}, {"--simulation"}},
        {"pending coordinates take the next plain arguments in order",
         {"tool", "--latitude", "--longitude", "5", "--config-file", "c.txt"},
         false, "--longitude", "5", "c.txt", {"tool"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The scan stops at --help, so what came before it is still reported: the help row keeps
        // its command and its three values, and a --help directly after --config-file leaves only
        // the program path.
        CommandLineScan s = scan(c.args);
        EXPECT_EQ(s.help, c.help);
        EXPECT_EQ(s.command, c.command);
        EXPECT_EQ(s.latitude, c.latitude);
        EXPECT_EQ(s.longitude, c.longitude);
        EXPECT_EQ(s.values, c.values);
        EXPECT_EQ(s.missingArgument, c.missing);
    }
}

// Gives each test a fresh directory as its working directory, so the relative names in the tables
// resolve to the files made here and "absent" names resolve to nothing.
class ConfigToolClassify : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ulka-cli-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        // Each stream is a temporary that closes at the end of its statement, so the contents are
        // on disk before the test body starts.
        std::ofstream("UserConfig.txt") << "device : /dev/ttyUSB0\nbaudrate : 921600\n";
        // Stands for the program itself: the first value is the program path, and with this file
        // present it is found like any other file.
        std::ofstream("tool") << "#!/bin/sh\n";
        // Makes the word "on" ambiguous between a file and an action, which two rows of the order
        // test depend on.
        std::ofstream("on") << "a file named on\n";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

// Values are taken in order, and the first one that is a regular file becomes the configuration
// file. With tool present, {tool, UserConfig.txt, on} gives "tool"; with the program absent from
// the directory, UserConfig.txt is taken. Once a file is held, "on" is read as the action, so
// {absent, on, off} gives file "on" and action "off", while {tool, on} gives file "tool" and
// action "on".
TEST_F(ConfigToolClassify, TakesFileActionAndDeviceInOrder) {
    struct Case {
        const char *name;
        Strings values;
        // The device from the configuration, used unless a value on the command line names one.
        std::string configuredAcm;
        std::string configFile;
        std::string acm;
        std::string action;
        // True in the rows where file, device and action are all non-empty; one empty piece is
        // enough to make it false.
        bool complete;
    };
    const Case cases[] = {
        {"program path is the first file", {"tool", "UserConfig.txt", "on"}, "/dev/pts/3", "tool", "/dev/pts/3",
         "on", true},
        {"program not found in the directory", {"ulka-config-tool-absent", "UserConfig.txt", "off"}, "/dev/ttyACM0",
         "UserConfig.txt", "/dev/ttyACM0", "off", true},
        {"command-line ACM device replaces the configured one",
         {"tool", "/dev/ttyACM1", "UserConfig.txt", "on"}, "/dev/ttyACM0", "tool", "/dev/ttyACM1", "on", true},
        {"no ACM device anywhere", {"tool", "UserConfig.txt", "on"}, "", "tool", "", "on", false},
        {"no action", {"tool", "UserConfig.txt"}, "/dev/ttyACM0", "tool", "/dev/ttyACM0", "", false},
        {"no file", {"absent-program", "absent.txt", "off"}, "/dev/ttyACM0", "", "/dev/ttyACM0", "off", false},
        {"the last action wins", {"tool", "on", "off"}, "/dev/ttyACM0", "tool", "/dev/ttyACM0", "off", true},
        {"a file named on is the configuration file when none was taken", {"absent", "on", "off"},
         "/dev/ttyACM0", "on", "/dev/ttyACM0", "off", true},
        {"a file named on is the action once a file was taken", {"tool", "on"}, "/dev/ttyACM0", "tool",
         "/dev/ttyACM0", "on", true},
        {"device nodes are never files", {"absent", "/dev/null", "/dev/tty", "off"}, "", "", "/dev/tty", "off",
         false},
        {"a directory is no file", {"absent", "/tmp", "off"}, "/dev/ttyACM0", "", "/dev/ttyACM0", "off", false},
        {"anything else is ignored", {"tool", "maybe", "on"}, "/dev/ttyACM0", "tool", "/dev/ttyACM0", "on", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ParameterCheck p = classifyValues(c.values, c.configuredAcm);
        EXPECT_EQ(p.configFile, c.configFile);
        EXPECT_EQ(p.acmDevice, c.acm);
        EXPECT_EQ(p.action, c.action);
        EXPECT_EQ(p.complete(), c.complete);
    }
}

// The text has up to two parts: the refused argument, if there is one, and then the missing piece.
// A complete set gives an empty text. UserConfig.txt after tool is surplus but not refused, so the
// second row has no "Refused argument" part.
TEST_F(ConfigToolClassify, ExplainNamesTheRefusedArgumentOrTheMissingPiece) {
    struct Case {
        Strings values;
        std::string configuredAcm;
        std::string explain;
    } cases[] = {
        {{"tool", "maybe"}, "/dev/ttyACM0", "Refused argument: maybe; the command needs the action on or off"},
        {{"tool", "UserConfig.txt"}, "/dev/ttyACM0", "the command needs the action on or off"},
        {{"tool", "UserConfig.txt", "on"}, "",
         "no USB ACM device: set acm_port in the configuration file or give --usb-port /dev/ttyACMx"},
        {{"absent-program", "absent.txt", "off"}, "/dev/ttyACM0",
         "Refused argument: absent.txt; no readable configuration file among the arguments: give --config-file "
         "<file_name>"},
        {{"tool", "UserConfig.txt", "on"}, "/dev/ttyACM0", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.explain);
        EXPECT_EQ(classifyValues(c.values, c.configuredAcm).explain(), c.explain);
    }
}

TEST(ConfigToolCoordinates, ReadsTheLeadingDecimalNumber) {
    struct Case {
        const char *text;
        bool ok;
        double value;
    };
    // Only the leading number counts, so "22.5deg" gives 22.5 and an unfinished exponent such as
    // "1e+" gives 1. Hexadecimal is not read: "0x10" stops at the x and gives 0. A number too
    // small for a double becomes 0 and is accepted, but one too large, such as 1e400, is refused,
    // as are the words for infinity and NaN.
    const Case cases[] = {
        {"22.5", true, 22.5},
        {"113.9", true, 113.9},
        {"-33.85", true, -33.85},
        {"+7", true, 7.0},
        {"  \t12.25", true, 12.25},
        {"45", true, 45.0},
        {"45.", true, 45.0},
        {".5", true, 0.5},
        {"1e1", true, 10.0},
        {"2.5E-1", true, 0.25},
        {"1e", true, 1.0},
        {"1e+", true, 1.0},
        {"22.5deg", true, 22.5},
        {"0x10", true, 0.0},
        {"1e-400", true, 0.0},
        {"abc", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"-.e5", false, 0},
        {"inf", false, 0},
        {"-infinity", false, 0},
        {"nan", false, 0},
        {"NAN(1)", false, 0},
        {"1e400", false, 0},
        {"-1e309", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A marker no row expects; finding it unchanged after a refusal proves that the output is
        // written on success only.
        double v = -1234.0;
        EXPECT_EQ(parseCoordinate(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value);
        } else {
            EXPECT_EQ(v, -1234.0);
        }
    }
}

// Both limits are inclusive. Latitude is checked first, so the row with -inf and nan reports the
// latitude alone. NaN must be refused although each ordered comparison with it is false, so a
// check written as "below the minimum or above the maximum" would let it through. The message
// needs more than six significant digits, or 90.000001 would read as 90.
TEST(ConfigToolCoordinates, OnlyPointsOnTheEarthAreInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double lat, lon;
        bool ok;
        const char *why;
    } cases[] = {
        {22.5, 113.9, true, ""},
        {90, 180, true, ""},
        {-90, -180, true, ""},
        {0, 0, true, ""},
        {200, 113.9, false, "latitude 200 is outside [-90, 90] degrees"},
        {90.000001, 0, false, "latitude 90.000001 is outside [-90, 90] degrees"},
        {-91, 0, false, "latitude -91 is outside [-90, 90] degrees"},
        {0, 180.5, false, "longitude 180.5 is outside [-180, 180] degrees"},
        {0, -181, false, "longitude -181 is outside [-180, 180] degrees"},
        {nan, 0, false, "latitude nan is outside [-90, 90] degrees"},
        {0, inf, false, "longitude inf is outside [-180, 180] degrees"},
        {-inf, nan, false, "latitude -inf is outside [-90, 90] degrees"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lat) + " " + std::to_string(c.lon));
        std::string why;
        EXPECT_EQ(coordinatesInRange(c.lat, c.lon, why), c.ok);
        EXPECT_EQ(why, c.why);
    }
}

TEST(ConfigToolUsage, WritesTheUsageTextOnStandardError) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    show_usage("./ulka-config-tool");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, tools_test::expectedUsage("./ulka-config-tool"));
    // Checks the first 26 characters against a literal, so the start of the text is not judged by
    // the fixture's expectedUsage alone.
    EXPECT_EQ(err.substr(0, 26), "Usage: ./ulka-config-tool ");
}
