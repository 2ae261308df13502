/*
 * Registers the Linux OS table before the tests run and turns captured log text into records that
 * tests can count. Captured text goes through parseLog, and its result goes to either counter,
 * which matches the tag exactly and the message whole or by prefix. The counters keep no state, so
 * one parsed list can serve several checks.
 */
#include "sensing/sensing_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "link/platform_tables.h"
#include "support/linux_tables.h"

namespace sensing_test {

namespace {

// GoogleTest owns the environment once it is added; a fatal failure in SetUp keeps the tests from
// running.
class LinuxOsalEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(ulka_test::registerLinuxTables(ulka_test::kOsal));
    }
};

::testing::Environment *const s_osalEnvironment = ::testing::AddGlobalTestEnvironment(new LinuxOsalEnvironment);

// The slash is part of the comparison, so a longer word that merely begins with a tag does not
// match. On false, tag is left as it was.
bool startsTag(const std::string &s, size_t at, std::string &tag) {
    for (const char *t : {"STATUS", "ERRORLOG", "DEBUG"}) {
        std::string name(t);
        if (s.compare(at, name.size() + 1, name + "/") == 0) {
            tag = name;
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<LogLine> parseLog(const std::string &out) {
    std::vector<LogLine> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? out.size() : end + 1;
        LogLine l;
        size_t at = 0;
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos || !startsTag(line, close + 1, l.tag)) {
                continue;
            }
            // Searching from the closing bracket skips a colon inside it: "[1: 2]STATUS/1 f: hi"
            // gives "hi".
            size_t body = line.find(": ", close);
            if (body == std::string::npos) {
                continue;
            }
            l.message = line.substr(body + 2);
        } else if (startsTag(line, at, l.tag)) {
            // The short head: "TAG/n" then the message.
            size_t i = l.tag.size() + 1;
            while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) {
                ++i;
            }
            l.message = line.substr(i);
        } else {
            continue;
        }
        if (!l.message.empty() && l.message.back() == '\n') {
            l.message.pop_back();
        }
        lines.push_back(l);
    }
    return lines;
}

int countLines(const std::vector<LogLine> &lines, const std::string &tag, const std::string &message) {
    // Drops one line end, as parseLog does, so "ready\n" and "ready" count the same lines.
    std::string want = message;
    if (!want.empty() && want.back() == '\n') {
        want.pop_back();
    }
    int n = 0;
    for (const LogLine &l : lines) {
        if (l.tag == tag && l.message == want) {
            ++n;
        }
    }
    return n;
}

int countLinesStarting(const std::vector<LogLine> &lines, const std::string &tag, const std::string &prefix) {
    int n = 0;
    for (const LogLine &l : lines) {
        // A message shorter than the prefix does not match; an empty prefix counts every line of
        // the tag.
        if (l.tag == tag && l.message.compare(0, prefix.size(), prefix) == 0) {
            ++n;
        }
    }
    return n;
}

std::vector<uint8_t> readDataFile(const std::string &name) {
    std::ifstream in(std::string(ULKA_SENSING_DATA_DIR) + "/" + name, std::ios::binary);
    // This check does not stop the test: a missing file is reported and yields an empty vector.
    EXPECT_TRUE(in.good()) << name;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sensing_test
