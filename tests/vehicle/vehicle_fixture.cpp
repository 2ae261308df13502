/*
 * Turns captured standard output into log lines that tests can search. Each query parses the whole
 * captured text again through parseLines, so it sees whatever was logged up to that moment.
 * waitFor repeats such a query until enough matches appear or its deadline passes.
 */
#include "vehicle/vehicle_fixture.h"


#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/platform_tables.h"
#include "support/linux_tables.h"

namespace vehicle_test {

void registerLinuxTables() { ulka_test::registerLinuxTablesOnce(ulka_test::kOsal | ulka_test::kUart); }

std::vector<Line> LiveStdout::lines() const { return parseLines(text()); }

std::vector<std::string> LiveStdout::messages(const std::string &tag) const {
    std::vector<std::string> out;
    for (const Line &l : lines())
        if (l.tag == tag) out.push_back(l.message);
    return out;
}

size_t LiveStdout::count(const std::string &message) const {
    size_t n = 0;
    for (const Line &l : lines())
        if (l.message == message) ++n;
    return n;
}

bool LiveStdout::waitFor(const std::string &message, std::chrono::milliseconds timeout, size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Counting comes before the deadline check, so even a zero timeout looks once; matches
        // already in the capture count too.
        if (count(message) >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {
// "[s.mmm]TAG/n @ func, Ln: message"
bool parseHead(const std::string &text, Line &line) {
    if (text.empty() || text[0] != '[') return false;
    size_t close = text.find(']');
    // A search that starts at npos finds nothing, so one missing mark carries through to the test
    // below.
    size_t slash = text.find('/', close);
    size_t at = text.find(" @ ", slash);
    size_t comma = text.find(", L", at);
    size_t colon = text.find(": ", comma);
    if (close == std::string::npos || slash == std::string::npos || at == std::string::npos ||
        comma == std::string::npos || colon == std::string::npos)
        return false;
    // "[1.234]STATUS/1 @ f, L5: hi" has close 6 and slash 13, so the tag is the 6 characters from
    // index 7.
    line.tag = text.substr(close + 1, slash - close - 1);
    line.func = text.substr(at + 3, comma - at - 3);
    line.message = text.substr(colon + 2);
    return !line.tag.empty();
}
}  // namespace

std::vector<Line> parseLines(const std::string &out) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string text = out.substr(start, end - start);
        Line line;
        if (parseHead(text, line)) {
            lines.push_back(line);
        } else if (!lines.empty()) {
            // An empty line inside a message is kept as a bare newline; text before the first head
            // is dropped.
            lines.back().message += "\n" + text;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace vehicle_test
