// What the advanced-sensing tests share: the Linux OS table for the log's clock and lock, and a
// capture of what the interface layer's Log writes to standard output.
#ifndef ULKA_TESTS_SENSING_ENV_H
#define ULKA_TESTS_SENSING_ENV_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/stdout_capture.h"

namespace sensing_test {

struct LogLine {
    std::string tag;  // STATUS, ERRORLOG, DEBUG
    std::string message;
};

// File descriptor 1 into a temporary file from construction until stop().
using ulka_test::StdoutCapture;

// Splits the log's output into lines; a message that holds line ends of its own ends at its
// first one (the rest follows as text of no line). Both heads are read: the long one with time
// and place, and the short "TAG/n" one.
std::vector<LogLine> parseLog(const std::string &out);
// How many lines carry exactly this tag and message; the line end is not compared (the log
// ends every message with exactly one).
int countLines(const std::vector<LogLine> &lines, const std::string &tag, const std::string &message);
// Lines of the tag whose message begins with the text.
int countLinesStarting(const std::vector<LogLine> &lines, const std::string &tag, const std::string &prefix);

// A file of the checked-in test data, whole.
std::vector<uint8_t> readDataFile(const std::string &name);

}  // namespace sensing_test

#endif  // ULKA_TESTS_SENSING_ENV_H
