// Captures what the interface layer's Log writes to standard output and splits it into lines.
#ifndef ULKA_TESTS_VEHICLE_LOG_CAPTURE_H
#define ULKA_TESTS_VEHICLE_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace ulka_test {

struct LogLine {
    std::string tag;
    std::string func;
    std::string message;  // after the head, without the line end
};

// Redirects file descriptor 1 into a temporary file from construction until stop().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string stop();

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
};

// Parses "[s.mmm]TAG/1 @ func, Lnn: message" lines; a line in another shape fails the test.
std::vector<LogLine> parseLogLines(const std::string &out);

}  // namespace ulka_test

#endif  // ULKA_TESTS_VEHICLE_LOG_CAPTURE_H
