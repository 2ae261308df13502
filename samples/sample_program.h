// The start-up every sample program shares: the configuration tool's Linux start-up with
// `--config-file UserConfig.txt`, its error texts, and its way of ending the process.
#ifndef ULKA_SAMPLES_SAMPLE_PROGRAM_H
#define ULKA_SAMPLES_SAMPLE_PROGRAM_H

namespace KRO {
namespace ULKA {

class Vehicle;
class LinuxSetup;

struct SampleProgram {
    LinuxSetup *setup = nullptr;
    Vehicle *vehicle = nullptr;
};

// Starts the vehicle over the links of the configuration file; ends the process with 1 (after
// the start-up's own error text) when it does not come up. Before anything starts, --help prints
// the program's usage with `about` (what the sample does) and --version the SDK's version, and
// the process ends with 0.
SampleProgram startSampleProgram(int argc, char **argv, const char *about);

// Obtains control authority and prints the reply's text; false when it was not granted.
bool obtainControlAuthority(Vehicle *vehicle);
// Gives control authority back; false when the flight controller refused.
bool releaseControlAuthority(Vehicle *vehicle);

// The link core's and the vehicle's tasks keep running to the end, so the process ends here
// without running static destructors under them.
[[noreturn]] void finishSampleProgram(int code);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_SAMPLE_PROGRAM_H
