/*
 * Points descriptor 1 at a temporary file and reads the text back from there. The file stays open
 * until destruction, so text() and count() also work after stop() has restored the old output.
 */
#include "support/stdout_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ulka_test {

StdoutCapture::StdoutCapture() : StdoutCapture(Options{}) {}

StdoutCapture::StdoutCapture(Options options) : options_(options) {
    // Text buffered before the capture would otherwise be flushed into the file.
    std::fflush(stdout);
    char path[] = "/tmp/ulka-test-stdout-XXXXXX";
    fileFd_ = mkstemp(path);
    // Without the file no test that reads its output can judge anything.
    if (fileFd_ < 0) std::abort();
    unlink(path);
    savedFd_ = dup(STDOUT_FILENO);
    if (savedFd_ < 0 || dup2(fileFd_, STDOUT_FILENO) < 0) std::abort();
}

StdoutCapture::~StdoutCapture() {
    stop();
    close(fileFd_);
}

std::string StdoutCapture::text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // pread leaves the file offset alone; descriptor 1 shares it, so a plain read would move
        // the place of the next write.
        const ssize_t n = pread(fileFd_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string StdoutCapture::stop() {
    if (savedFd_ < 0) return {};
    // Read first, because text() flushes: after the dup2, buffered output would miss the file.
    const std::string captured = text();
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    savedFd_ = -1;
    // A failure reported while the capture ran would otherwise be lost with it.
    if (options_.echoAtStop || ::testing::Test::HasFailure()) {
        std::fwrite(captured.data(), 1, captured.size(), stdout);
        std::fflush(stdout);
    }
    return captured;
}

size_t StdoutCapture::count(const std::string &needle) const {
    // An empty needle would match without advancing, and the loop would not end.
    if (needle.empty()) return 0;
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace ulka_test
