// Captures what the interface layer's Log writes to standard output and splits it into lines.
#ifndef ULKA_TESTS_VEHICLE_LOG_CAPTURE_H
#define ULKA_TESTS_VEHICLE_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "support/stdout_capture.h"  // StdoutCapture

namespace ulka_test {

struct LogLine {
    std::string tag;
    std::string func;
    std::string message;  // after the head, without the line end
};


// Parses "[s.mmm]TAG/1 @ func, Lnn: message" lines; a line in another shape fails the test.
std::vector<LogLine> parseLogLines(const std::string &out);

}  // namespace ulka_test

#endif  // ULKA_TESTS_VEHICLE_LOG_CAPTURE_H
