// Shared helpers of the vehicle-core tests: the Linux tables, a live capture of the Log's
// standard output, and log-line parsing.
#ifndef ULKA_TESTS_VEHICLE_FIXTURE_H
#define ULKA_TESTS_VEHICLE_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/stdout_capture.h"

namespace vehicle_test {

// Registers the Linux OS and serial-port tables with the link core (once per process).
void registerLinuxTables();

struct Line {
    std::string tag;      // STATUS, ERRORLOG, DEBUG
    std::string func;
    std::string message;  // without the line end
};

// The shared capture of standard output, read as Log lines.
class LiveStdout : public ulka_test::StdoutCapture {
public:
    std::vector<Line> lines() const;
    // Messages of the lines with this tag, in order.
    std::vector<std::string> messages(const std::string &tag) const;
    size_t count(const std::string &message) const;
    // Polls until a line whose message equals `message` has been logged `times` times.
    bool waitFor(const std::string &message, std::chrono::milliseconds timeout, size_t times = 1) const;
};

// Splits Log output into lines of the head format "[s.mmm]TAG/n @ func, Ln: message"; text that
// is not a head (continuation lines of a multi-line message) joins the previous message.
std::vector<Line> parseLines(const std::string &out);

}  // namespace vehicle_test

#endif
