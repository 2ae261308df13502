// Standard output captured into a temporary file: file descriptor 1 points there from
// construction until stop(), so printf, the Log and the link core's console all land in it.
// The text can be read at any time, during the capture and after it, so a test can wait for a
// line that a task logs.
#ifndef ULKA_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define ULKA_TESTS_SUPPORT_STDOUT_CAPTURE_H

#include <cstddef>
#include <string>

namespace ulka_test {

class StdoutCapture {
public:
    struct Options {
        // At stop, what was captured goes on to the real standard output, so that test failures
        // printed during the capture are not lost. It always does once the running test has
        // failed.
        bool echoAtStop = false;
    };

    StdoutCapture();
    explicit StdoutCapture(Options options);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written so far.
    std::string text() const;
    // Ends the capture and answers everything written; a later call answers nothing.
    std::string stop();
    // How many times the text holds `needle`, counted without overlap.
    size_t count(const std::string &needle) const;

private:
    Options options_;
    int savedFd_ = -1;
    int fileFd_ = -1;
};

}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_STDOUT_CAPTURE_H
