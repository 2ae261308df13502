// LinuxSetup: the start-up of the kit on a Linux companion computer.
//
// Its constructor does the whole start-up: it registers the Linux platform tables, finds and
// reads UserConfig.txt (the first command-line argument that names a readable ".txt" file, else
// UserConfig.txt in the current directory), opens the flight-controller serial link and the USB
// ACM link, and creates and starts the Vehicle. A failure of the first part throws
// LinuxSetupError with its message; a failure of the second leaves getVehicle() null.
//
// On the command line, the first argument after the program name that begins with
// "/dev/ttyACM" replaces the configured ACM device, and a one-character argument is noted as
// the sample case of the usage samples; whichever of the two comes first ends that search.
#ifndef ULKA_LINUX_SETUP_H
#define ULKA_LINUX_SETUP_H

#include <stdexcept>
#include <string>

#include "platform/linux/kro_environment.h"
#include "link/setup.h"

namespace KRO {
namespace ULKA {

class Vehicle;

// A start-up failure before the link exists, carrying the message the tool reports.
class LinuxSetupError : public std::runtime_error {
public:
    explicit LinuxSetupError(const std::string &message) : std::runtime_error(message) {}
};

class LinuxSetup : public Setup {
public:
    LinuxSetup(int argc, char **argv, bool enableAdvancedSensing = false);
    // The same start-up from a configuration file named in code; any path, ".txt" or not.
    explicit LinuxSetup(const std::string &configFilePath, bool enableAdvancedSensing = false);
    ~LinuxSetup();

    using Setup::setupEnvironment;
    // Registers the platform tables and reads the configuration; throws LinuxSetupError.
    void setupEnvironment(int argc, char **argv);
    // The same with the configuration file given; no ACM override, no sample case.
    void setupEnvironment(const std::string &configFilePath);
    // Brings up the link and starts the Vehicle; false leaves no Vehicle.
    bool initVehicle() override;

    Vehicle *getVehicle() { return vehicle; }
    KRO_Environment *getEnvironment() { return environment; }

private:
    void registerPlatformTables();
    void readConfiguration(const std::string &configFile, const std::string &acmOverride,
                           const std::string &sampleCase);

    KRO_Environment *environment;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_LINUX_SETUP_H
