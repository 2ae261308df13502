// Splits a line of the interface layer's log, "[s.mmm]TAG/n @ func, Ln: message", into its
// parts, for tests that read what a program printed.
#ifndef ULKA_TESTS_SUPPORT_LOG_LINE_H
#define ULKA_TESTS_SUPPORT_LOG_LINE_H

#include <cctype>
#include <string>

namespace ulka_test {
namespace logline {

struct Head {
    std::string tag;  // STATUS, ERRORLOG, DEBUG
    int level = 0;
    std::string func;
    std::string message;
};

inline bool digitsAt(const std::string &s, size_t &i, size_t minCount) {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    return i - start >= minCount;
}

inline bool parse(const std::string &line, Head &head) {
    size_t i = 0;
    if (line.empty() || line[i++] != '[' || !digitsAt(line, i, 1) || i >= line.size() || line[i++] != '.') {
        return false;
    }
    size_t ms = i;
    if (!digitsAt(line, i, 3) || i - ms != 3 || i >= line.size() || line[i++] != ']') {
        return false;
    }
    size_t slash = line.find('/', i);
    if (slash == std::string::npos) {
        return false;
    }
    std::string tag = line.substr(i, slash - i);
    if (tag != "STATUS" && tag != "ERRORLOG" && tag != "DEBUG") {
        return false;
    }
    i = slash + 1;
    size_t levelStart = i;
    if (!digitsAt(line, i, 1) || line.compare(i, 3, " @ ") != 0) {
        return false;
    }
    int level = std::stoi(line.substr(levelStart, i - levelStart));
    i += 3;
    size_t comma = line.find(", L", i);
    if (comma == std::string::npos) {
        return false;
    }
    std::string func = line.substr(i, comma - i);
    i = comma + 3;
    if (!digitsAt(line, i, 1) || line.compare(i, 2, ": ") != 0) {
        return false;
    }
    head.tag = tag;
    head.level = level;
    head.func = func;
    head.message = line.substr(i + 2);
    return true;
}

// "TAG func: message" for a log line, the line itself otherwise.
inline std::string describe(const std::string &line) {
    Head h;
    return parse(line, h) ? h.tag + " " + h.func + ": " + h.message : line;
}

}  // namespace logline
}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_LOG_LINE_H
