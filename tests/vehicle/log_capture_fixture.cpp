/*
 * Splits captured log text into tag, function and message. It also registers a global environment
 * during static initialisation, which GoogleTest sets up before the first test runs, so the OS
 * table is in place by then.
 */
#include "vehicle/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "link/platform_tables.h"
#include "support/linux_tables.h"

namespace ulka_test {

namespace {

// Log heads read the clock and lock through the OS table, as they do in the program.
class LinuxOsalEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(ulka_test::registerLinuxTables(ulka_test::kOsal));
    }
};

::testing::Environment *const s_osalEnvironment = ::testing::AddGlobalTestEnvironment(new LinuxOsalEnvironment);

}  // namespace

std::vector<LogLine> parseLogLines(const std::string &out) {
    static const std::regex head(R"(^\[\d+\.\d{3}\]([A-Z]+)/1 @ ([^,]+), L\d+: (.*)$)");
    std::vector<LogLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, head)) {
            // Records the failure without leaving the function, so the bad line is dropped and the
            // lines after it are still parsed.
            ADD_FAILURE() << "not a log line: \"" << line << "\"";
            continue;
        }
        lines.push_back({m[1], m[2], m[3]});
    }
    return lines;
}

}  // namespace ulka_test
