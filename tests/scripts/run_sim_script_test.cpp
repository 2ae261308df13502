// scripts/run-sim.sh's own options: taken anywhere before "--", refused with exit code 2 when
// wrong, and --help. --dry-run shows what would run without installing or building anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/config_tool/tool_fixture.h"

namespace {

const std::string kScript = std::string(ULKA_SOURCE_DIR) + "/scripts/run-sim.sh";

// Puts the script's path in front as argv[0] and runs it in an empty scratch directory, so the
// script cannot depend on being started from the source tree.
tools_test::ToolRun runScript(const std::vector<std::string> &args) {
    std::vector<std::string> argv{kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    tools_test::ScratchDir dir;
    return tools_test::runProgram(kScript, argv, dir.path(), std::chrono::seconds(30));
}

}  // namespace

// Without a tool command the script fills in "--usb-connected-flight on"; with one, or with
// arguments after "--", it does not. What follows "--" goes to the program unread: "-- --model
// kx09" leaves the model at kx07v2 and appears at the end of the program line. Options of the
// script may also stand between those of the tool, as --dry-run does between latitude and
// longitude.
TEST(RunSimScript, OptionsAreTakenAnywhereBeforeTheSeparator) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--dry-run"}, "model: kx07v2\nprogram: ulka-config-tool --config-file UserConfig.txt --usb-connected-flight on\n"},
        {{"--usb-connected-flight", "on", "--model", "kx09", "--dry-run"},
         "model: kx09\nprogram: ulka-config-tool --config-file UserConfig.txt --usb-connected-flight on\n"},
        {{"--simulation", "on", "--model", "kx09", "--latitude", "22.5", "--dry-run", "--longitude", "113.9"},
         "model: kx09\nprogram: ulka-config-tool --config-file UserConfig.txt --simulation on --latitude 22.5 "
         "--longitude 113.9\n"},
        {{"--dry-run", "--power-supply", "off", "--", "--model", "kx09"},
         "model: kx07v2\nprogram: ulka-config-tool --config-file UserConfig.txt --power-supply off --model kx09\n"},
        {{"--dry-run", "--", "--help"}, "model: kx07v2\nprogram: ulka-config-tool --config-file UserConfig.txt --help\n"},
        {{"--sample", "hms", "--dry-run", "--model", "kx09"},
         "model: kx09\nprogram: ulka-sample-hms --config-file UserConfig.txt\n"},
    };
    for (const auto &c : cases) {
        // Names the case by its expected output, since the cases have no names of their own.
        SCOPED_TRACE(c.out);
        const tools_test::ToolRun run = runScript(c.args);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// The cases cover a missing value, an unknown value and a sample combined with a tool command. In
// the second case the wrong model is still found behind a valid tool command.
TEST(RunSimScript, WrongOptionsOfTheScriptExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--model"}, "run-sim: --model needs a value\n"},
        {{"--power-supply", "on", "--model", "kx08"}, "run-sim: unknown model kx08 (kx07v2, kx09 or kx07)\n"},
        {{"--sample"}, "run-sim: --sample needs a name\n"},
        {{"--sample", "radar"},
         "run-sim: unknown sample radar (camera-async, camera-sync, gimbal, flight, waypoint-v2, hms)\n"},
        {{"--sample", "hms", "--power-supply", "on"}, "run-sim: a sample takes no tool command (got: --power-supply on)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const tools_test::ToolRun run = runScript(c.args);
        ASSERT_FALSE(run.timedOut);
        // Code 2 sets a wrong option apart from a failure of the program that would be run.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.err);
        // The message goes to standard error alone, and no dry-run text comes before it.
        EXPECT_EQ(run.out, "");
    }
}

TEST(RunSimScript, HelpListsTheOptionsAndTheExitCodes) {
    // --help wins over the unknown model that follows it, which would otherwise end with code 2.
    const tools_test::ToolRun run = runScript({"--verbose", "--help", "--model", "nonsense"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Usage: scripts/run-sim.sh [options] [tool command ...] [-- tool arguments ...]\n", 0), 0u)
        << run.out;
    // Looks for fragments only, so the layout of the help text may change as long as these stay.
    for (const char *text : {"--model kx07v2|kx09|kx07", "--sample <name>", "--verbose", "--dry-run", "--help",
                             "2 for a wrong option of this script; 130 after Ctrl-C."}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}
