/*
 * Loads the serial-port settings from a text file and keeps both the values and the reason for a
 * refusal. Construction runs the parser once: each line is split into key and value, numbers are
 * converted with a range check, and fields are filled as their lines are met. Acceptance is
 * decided only after the last line, from flags gathered on the way. The two file-system helpers at
 * namespace level are also what the Linux start-up uses to pick the file before an environment is
 * built.
 */
#include "platform/linux/kro_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace KRO {
namespace ULKA {

namespace {

// The flush makes the message appear at once even when standard output is a pipe or a file and
// therefore fully buffered.
void say(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void sayRecommendedFormat() {
    say("Recommended format of UserConfig.txt :\n"
        "device : /dev/ttyUSBx\n"
        "baudrate : 921600\n"
        "acm_port : /dev/ttyACMx\n"
        "\n");
}

// The white space of the C locale, which is what separates the value from the rest.
bool isBlank(char c) {
    // Listing the characters keeps the result independent of the current locale and defined for
    // negative char values. Because '\r' counts as blank, a file with CRLF line ends yields clean
    // values.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// NoValue means that key and colon are there with only blanks after them. parse() compares with
// Value alone, so "device :" is passed over and a device from an earlier line stays in force.
enum class KeyMatch { None, NoValue, Value };

// "key : value": the key at the very start, optional white space on both sides of the colon,
// the value up to the next white space.
KeyMatch matchKey(std::string_view line, std::string_view key, std::string_view &value) {
    // substr() shortens the count on a line shorter than the key, so the comparison simply fails.
    // A longer word with the same beginning, such as "device_x : a", passes here and is turned
    // down at the colon test, where '_' is found.
    if (line.substr(0, key.size()) != key) {
        return KeyMatch::None;
    }
    std::size_t i = key.size();
    while (i < line.size() && isBlank(line[i])) {
        ++i;
    }
    if (i >= line.size() || line[i] != ':') {
        return KeyMatch::None;
    }
    ++i;
    while (i < line.size() && isBlank(line[i])) {
        ++i;
    }
    std::size_t end = i;
    while (end < line.size() && !isBlank(line[end])) {
        ++end;
    }
    if (end == i) {
        return KeyMatch::NoValue;
    }
    // The result is a view into the caller's line, valid only until that line changes, which is
    // why parse() copies it into its fields.
    value = line.substr(i, end - i);
    return KeyMatch::Value;
}

enum class Number { NotANumber, OutOfRange, Ok };

// The leading decimal integer of the value, as a "%d" conversion reads it, limited to the
// range of that conversion instead of overflowing.
Number leadingDecimal(std::string_view text, uint32_t &out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        return Number::NotANumber;
    }
    uint64_t value = 0;
    bool tooLarge = false;
    // Once the limit is passed the remaining digits are skipped without arithmetic, so the 64-bit
    // value cannot overflow. For "2147483648" the last step gives 214748364 * 10 + 8, one above
    // INT_MAX, and tooLarge is set.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!tooLarge) {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            tooLarge = value > static_cast<uint64_t>(INT_MAX);
        }
    }
    // "-0" is accepted as 0 while "-5" is out of range. Text after the digits is ignored, so
    // "921600abc" gives 921600; out is written only on Ok.
    if (tooLarge || (negative && value != 0)) {
        return Number::OutOfRange;
    }
    out = static_cast<uint32_t>(value);
    return Number::Ok;
}

}  // namespace

bool isReadableRegularFile(const std::string &path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // stat() tells the file type but not whether this process may read the file, so a trial open
    // settles that.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool currentDirectory(std::string &directory) {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            directory = buf.data();
            return true;
        }
        // Only ERANGE, a buffer that is too small, is worth another try. Starting from 4096 bytes,
        // the last attempt is made with 2 MiB.
        if (errno != ERANGE || buf.size() > (1u << 20)) {
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

KRO_Environment::KRO_Environment(const std::string &config_file_path)
    : config_file_path(config_file_path), baudrate(0), config_read_result(false) {
    // The stored flag is set only here. A later direct call of parse() reports through its return
    // value and config_problem, and starts with the field values already present.
    config_read_result = parse(config_file_path);
}

KRO_Environment::~KRO_Environment() = default;

// An unreadable current directory and a missing file both give the empty string; a caller that
// must tell them apart asks currentDirectory() itself.
std::string KRO_Environment::findFile(std::string file) {
    std::string directory;
    if (!currentDirectory(directory)) {
        return std::string();
    }
    std::string path = directory + "/" + file;
    return isReadableRegularFile(path) ? path : std::string();
}

bool KRO_Environment::parse(std::string config_file_path) {
    std::ifstream in;
    // The type check comes before the open so that a device node is not opened; the stream then
    // stays closed and the one test below covers both kinds of failure.
    if (isReadableRegularFile(config_file_path)) {
        in.open(config_file_path, std::ios::in | std::ios::binary);
    }
    if (!in.is_open()) {
        config_problem = "Cannot read " + config_file_path;
        say("User config file could not be opened. Make sure your filepath is correct\n"
            "and have sufficient permissions.\n");
        return false;
    }

    bool hasDevice = false;
    bool hasBaudrate = false;
    bool hasAcm = false;
    // A value that is there but unusable: a device path too long for the host, a baud rate
    // beyond what the conversion can hold. Such a file is refused rather than half-read.
    bool malformed = false;
    std::string problem;
    // Only the first problem is kept as text, while malformed records that there was one.
    auto tooLong = [&](const char *key, std::string_view value) {
        malformed = true;
        if (problem.empty()) {
            problem = std::string(key) + " path " + std::string(value) + " has " + std::to_string(value.size()) +
                      " characters; a device path may have at most " + std::to_string(maxDevicePathLength);
        }
    };

    // Lines are read whole, however long, so the tail of a long line never passes for a line
    // of its own.
    std::string line;
    while (std::getline(in, line)) {
        std::string_view value;
        if (matchKey(line, "device", value) == KeyMatch::Value) {
            // The limit is inclusive: 19 characters are accepted and 20 refused. "/dev/ttyUSB0"
            // has 12.
            if (value.size() > maxDevicePathLength) {
                tooLong("device", value);
            } else {
                device.assign(value);
                hasDevice = true;
            }
        } else if (matchKey(line, "baudrate", value) == KeyMatch::Value) {
            uint32_t rate = 0;
            switch (leadingDecimal(value, rate)) {
            case Number::Ok:
                baudrate = rate;
                hasBaudrate = true;
                break;
            case Number::OutOfRange:
                malformed = true;
                if (problem.empty()) {
                    problem = "baudrate " + std::string(value) + " is out of range";
                }
                break;
            // Text without a leading number does not make the file malformed. It counts as no baud
            // rate, so another baudrate line can still supply one.
            case Number::NotANumber:
                break;
            }
        } else if (matchKey(line, "acm_port", value) == KeyMatch::Value) {
            if (value.size() > maxDevicePathLength) {
                tooLong("acm_port", value);
            } else {
                device_acm.assign(value);
                hasAcm = true;
            }
        }
    }

    // One malformed value refuses the file even when a later line repairs it: "baudrate :
    // 9999999999" followed by "baudrate : 921600" still fails. An overlong acm_port does the same,
    // although that key is optional.
    bool result = hasDevice && hasBaudrate && !malformed;
    if (problem.empty() && !hasDevice) {
        problem = "No device line with a value (device : /dev/ttyUSBx at the start of a line)";
    } else if (problem.empty() && !hasBaudrate) {
        problem = "No baudrate line with a number (baudrate : 921600 at the start of a line)";
    }
    config_problem = result ? std::string() : problem;
    if (result) {
        say("User Configuration read successfully. \n\n");
    } else {
        say("There's an error with your UserConfig.txt file.\n");
        sayRecommendedFormat();
    }
    // A missing ACM device is only announced and leaves the result unchanged.
    if (!hasAcm) {
        say("Cannot get ACM device name !!! Some of these ULKA APIs will be not supported :\n"
            "   GimbalManager APIs\n"
            "   CameraManager APIs\n"
            "   Advance sensing APIs\n");
        sayRecommendedFormat();
    }
    in.close();
    return result;
}

}  // namespace ULKA
}  // namespace KRO
