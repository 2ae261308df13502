// The configuration tool's command line: the usage text, the scan of the arguments, the
// completeness test of the values it collected, and the reading of coordinates.
#ifndef ULKA_CONFIG_TOOL_COMMAND_LINE_H
#define ULKA_CONFIG_TOOL_COMMAND_LINE_H

#include <string>
#include <vector>

namespace KRO {
namespace ULKA {

// Writes the usage text for the given program name on standard error.
void show_usage(const std::string &name);

// What the scan of the arguments found. Options and their values are separate arguments.
struct CommandLineScan {
    bool help = false;             // --help was met; the scan stopped there
    std::string command;           // the last command option, unless it was --simulation
    std::string latitude;          // the argument after --latitude
    std::string longitude;         // the argument after --longitude
    std::vector<std::string> values;          // argument 0 and the values of the options
    std::vector<std::string> missingArgument; // options that ended the line without a value
};

// Scans every argument from the program name on. A later --latitude or --longitude replaces
// the command unless the command is --simulation; --help ends the scan at once.
CommandLineScan scanArguments(int argc, const char *const *argv);

// The completeness test of the collected values; the start-up, not this, decides which
// devices and configuration file are used.
struct ParameterCheck {
    std::string configFile;
    std::string acmDevice;
    std::string action;
    std::vector<std::string> refused;  // values after argument 0 that classified as nothing
    bool complete() const { return !configFile.empty() && !acmDevice.empty() && !action.empty(); }
    // One line on what made the check fail: the refused argument, or the piece that is missing.
    std::string explain() const;
};

// Classifies the values in order: the first readable regular file whose name does not hold
// "/dev/tty" is the configuration file, "on" and "off" are the action, a name holding
// "/dev/tty" is the ACM device (starting from the configured one); the rest is ignored.
ParameterCheck classifyValues(const std::vector<std::string> &values, const std::string &configuredAcmDevice);

// Reads the leading decimal number of a text: optional white space, an optional sign, digits
// with an optional fraction and exponent. False when the text does not begin with such a
// number or the number does not fit a double; "inf", "nan" and hexadecimal forms are refused.
bool parseCoordinate(const std::string &text, double &value);

// True when a latitude and a longitude name a point on the earth: both finite, the latitude in
// [-90, 90] and the longitude in [-180, 180] degrees. Otherwise `why` says which is wrong.
bool coordinatesInRange(double latitude, double longitude, std::string &why);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_CONFIG_TOOL_COMMAND_LINE_H
