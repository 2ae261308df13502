/*
 * Turns the tool's arguments into one command with its values, sorts those values into
 * configuration file, action and device, and checks simulation coordinates. The main program runs
 * scanArguments first, passes the collected values to classifyValues, and prints what explain
 * returns when something is lacking. Coordinates stay text until parseCoordinate converts them and
 * coordinatesInRange judges the result. Nothing is kept between calls.
 */
#include "tools/config_tool/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/kro_environment.h"

namespace KRO {
namespace ULKA {

void show_usage(const std::string &name) {
    std::string text = "Usage: " + name +
                       " --usb-port <port_name> --config-file <file_name> <command> <action> <options>\n"
                       "\t--help\t\t\t\tDisplay program commands and options\n"
                       "\t--usb-port <port_name>\t\tUSB port supporting connection between KX07/KX09\n"
                       "\t\t\t\t\tAdvanced Features channel and compute platform\n"
                       "\t\t\t\t\tYou can set the port with \"acm_port : /dev/ttyACMx\" in your config-file.\n"
                       "\t\t\t\t\tThis setting will cover the \"acm_port\" from the config-file(if exist).\n"
                       "\t--config-file <file_name>\t\tUser configuration file\n"
                       "\t--power-supply on/off\t\tSet power supply on the KX07 extension board\n"
                       "\t--usb-connected-flight on/off\tEnable/disable USB connected flight on KX07.\n"
                       "\t\t\t\t\tAfter ULKA 4.0, connected USB flight will be enabled automatically on \n"
                       "\t\t\t\t\tinitialization for KX07.\n"
                       "\t--simulation on/off\t\tEnable/disable KX07/KX09 Aircraft simulation\n"
                       "\tSimulation Options:\n"
                       "\t--latitude <latitude_value>\n"
                       "\t--longitude <longitude_value>\n"
                       "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// An option only notes that a value follows; the next argument that is no option consumes the
// note. "--simulation on --latitude 22.5" yields the command --simulation, "on" among the values
// and the latitude 22.5, which does not enter the values.
CommandLineScan scanArguments(int argc, const char *const *argv) {
    CommandLineScan scan;
    bool valueFollows = false;
    bool latitudeFollows = false;
    bool longitudeFollows = false;

    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        const bool hasNext = i + 1 < argc;
        if (arg == "--help") {
            // Scanning ends here, so the result holds only what stood before --help.
            scan.help = true;
            return scan;
        }
        if (arg == "--usb-port" || arg == "--config-file") {
            // An option in last place is reported as lacking its argument and has no other effect:
            // a final "--simulation" does not become the command.
            if (hasNext) {
                valueFollows = true;
            } else {
                scan.missingArgument.push_back(arg);
            }
        } else if (arg == "--power-supply" || arg == "--usb-connected-flight" || arg == "--simulation" ||
                   arg == "--latitude" || arg == "--longitude") {
            if (hasNext) {
                valueFollows = true;
                // The coordinate options pass through here as well. Once --simulation is set
                // nothing replaces it, and it replaces a --latitude that came earlier, so the
                // order of the two does not matter.
                if (scan.command != "--simulation") {
                    scan.command = arg;
                }
                if (arg == "--latitude") {
                    latitudeFollows = true;
                } else if (arg == "--longitude") {
                    longitudeFollows = true;
                }
            } else {
                scan.missingArgument.push_back(arg);
            }
        } else {
            if (latitudeFollows) {
                scan.latitude = arg;
                latitudeFollows = false;
            } else if (longitudeFollows) {
                scan.longitude = arg;
                longitudeFollows = false;
            } else if (valueFollows || i == 0) {
                // Argument 0 is kept without an option before it, because classifyValues takes the
                // first value for the program name. Other words that follow no option are dropped.
                scan.values.push_back(arg);
            }
            valueFollows = false;
        }
    }
    return scan;
}

// Values are sorted by what they look like, not by the option they followed: "/dev/ttyACM0" is
// taken as the device even after --config-file. The last action and the last device win, and a
// device given here replaces the configured one.
ParameterCheck classifyValues(const std::vector<std::string> &values, const std::string &configuredAcmDevice) {
    ParameterCheck check;
    check.acmDevice = configuredAcmDevice;
    bool first = true;
    for (const auto &value : values) {
        const bool programName = first;
        first = false;
        const bool namesTty = value.find("/dev/tty") != std::string::npos;
        // The text tests come first so that no device node is ever opened here.
        if (check.configFile.empty() && !namesTty && isReadableRegularFile(value)) {
            check.configFile = value;
        } else if (value == "on" || value == "off") {
            check.action = value;
        } else if (namesTty) {
            check.acmDevice = value;
        } else if (!programName && !isReadableRegularFile(value)) {
            // Reached by text that fits no role. The program name is exempt, since a bare command
            // name need not be a file in the current directory, and further readable files are
            // passed over without being refused.
            check.refused.push_back(value);
        }
    }
    return check;
}

// Reports just the first gap, in the order action, device, configuration file, and names only the
// first refused argument. With all three present the result is empty, even if something was
// refused.
std::string ParameterCheck::explain() const {
    const std::string named = refused.empty() ? std::string() : "Refused argument: " + refused.front() + "; ";
    if (action.empty()) {
        return named + "the command needs the action on or off";
    }
    if (acmDevice.empty()) {
        return named + "no USB ACM device: set acm_port in the configuration file or give --usb-port /dev/ttyACMx";
    }
    if (configFile.empty()) {
        return named + "no readable configuration file among the arguments: give --config-file <file_name>";
    }
    return std::string();
}

namespace {

// Written out by hand so that the locale has no influence and a negative char is harmless, which
// the standard isdigit does not promise.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Reads the number at the start of the text and ignores what comes after it, so "22.5N" gives
// 22.5. The value is written only on success.
bool parseCoordinate(const std::string &text, double &value) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Digits on both sides of the point count together, so ".5" and "5." are accepted while "-"
    // and "." are not.
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    // An exponent counts only when digits follow it; "1e" reads as 1.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // A second index looks ahead, and the main one moves only when a digit is found: "2e3" is
        // taken whole, "1e+" stops after the 1.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j])) {
                ++j;
            }
            i = j;
        }
    }
    // Only the checked span reaches the conversion, so none of its other forms (hexadecimal,
    // infinity, not-a-number) can be taken.
    const std::string number = text.substr(start, i - start);
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // be mistaken for a new one.
    errno = 0;
    char *end = nullptr;
    const double parsed = std::strtod(number.c_str(), &end);
    // In a locale with a decimal comma strtod stops at the point; the text is then refused instead
    // of being cut to its whole part.
    if (end != number.c_str() + number.size()) {
        return false;
    }
    // Only overflow is refused, as with "1e999". A number too small to represent, such as
    // "1e-400", may also set ERANGE but passes as a value at or near zero.
    if (errno == ERANGE && std::isinf(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

// The limits themselves are allowed. The finite test is needed because comparisons with
// not-a-number are false and would let it through. Latitude is checked first, so it alone is named
// when both are out of range, and the reason stays untouched on success.
bool coordinatesInRange(double latitude, double longitude, std::string &why) {
    char text[160];
    if (!std::isfinite(latitude) || latitude < -90.0 || latitude > 90.0) {
        std::snprintf(text, sizeof text, "latitude %.10g is outside [-90, 90] degrees", latitude);
        why = text;
        return false;
    }
    if (!std::isfinite(longitude) || longitude < -180.0 || longitude > 180.0) {
        std::snprintf(text, sizeof text, "longitude %.10g is outside [-180, 180] degrees", longitude);
        why = text;
        return false;
    }
    return true;
}

}  // namespace ULKA
}  // namespace KRO
