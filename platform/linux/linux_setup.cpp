/*
 * Carries a Linux program from its arguments or a named configuration file to a running Vehicle.
 * Platform tables are registered first, then the configuration is read, and both steps report
 * failure by throwing. The link and the Vehicle follow, where failures are logged and returned as
 * false instead. The object owns the environment and deletes the Vehicle as well, so pointers
 * handed out by its getters end with it at the latest.
 */
#include "platform/linux/linux_setup.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/linux/internal/hal_uart_linux.h"
#include "link/log.h"
#include "platform/linux/linux_platform.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

void say(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// The cause, when the serial table was the one that failed (the link core may refuse earlier).
bool uartFailure(const char *&why) {
    // why is overwritten even when the answer is false, and may then be null, so callers print it
    // only after a true result.
    why = UlkaLinux_UartInitFailure();
    return why != nullptr && why[0] != '\0';
}

}  // namespace

LinuxSetup::LinuxSetup(int argc, char **argv, bool enableAdvancedSensing)
    : Setup(enableAdvancedSensing), environment(nullptr) {
    setupEnvironment(argc, argv);
    // The return value is dropped, so a caller learns of a failure from getVehicle(). During
    // construction this call reaches the version in this class, even if a derived class overrides
    // it.
    initVehicle();
}

LinuxSetup::LinuxSetup(const std::string &configFilePath, bool enableAdvancedSensing)
    : Setup(enableAdvancedSensing), environment(nullptr) {
    setupEnvironment(configFilePath);
    initVehicle();
}

LinuxSetup::~LinuxSetup() {
    delete vehicle;
    // The base class destructor runs after this one and must not find a pointer to a deleted
    // Vehicle.
    vehicle = nullptr;
    delete environment;
    environment = nullptr;
}

void LinuxSetup::setupEnvironment(const std::string &configFilePath) {
    registerPlatformTables();
    // Testing here gives a missing file its own message; otherwise it would be reported as badly
    // formatted by readConfiguration().
    if (!isReadableRegularFile(configFilePath)) {
        throw LinuxSetupError("User configuration file not found\nTried " + configFilePath);
    }
    readConfiguration(configFilePath, std::string(), std::string());
}

void LinuxSetup::registerPlatformTables() {
    // The registrations are all or nothing per table; those done before a failure stay.
    E_UlkaLinuxTable refused = ULKA_LINUX_TABLE_NONE;
    if (UlkaLinux_RegisterTables(nullptr, &refused)) {
        return;
    }
    switch (refused) {
        case ULKA_LINUX_TABLE_CONSOLE:
            throw LinuxSetupError("logger console register fail");
        case ULKA_LINUX_TABLE_UART:
            throw LinuxSetupError("Uart handler register fail");
        case ULKA_LINUX_TABLE_USB_BULK:
            throw LinuxSetupError("USB Bulk handler register fail");
        default:
            throw LinuxSetupError("Osal handler register fail");
    }
}

void LinuxSetup::setupEnvironment(int argc, char **argv) {
    registerPlatformTables();

    // The name test comes first, so no argument that is a device is ever opened here.
    std::string configFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        // ".txt" may stand anywhere in the argument, so "a.txt.bak" qualifies too. A matching name
        // that is not readable is passed over and the search goes on.
        if (arg.find(".txt") != std::string::npos && isReadableRegularFile(arg)) {
            configFile = arg;
            break;
        }
    }

    std::string acmOverride;
    std::string sampleCase;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        // rfind() with position 0 can match only at the start, which makes this a prefix test. The
        // device is not checked for existence here.
        if (arg.rfind("/dev/ttyACM", 0) == 0) {
            say("Find the target ttyACM device , path:" + arg + "\n");
            acmOverride = arg;
            break;
        }
        if (arg.size() == 1) {
            say("Find sample case parameter : " + arg + "\n");
            sampleCase = arg;
            break;
        }
    }

    if (configFile.empty()) {
        std::string directory;
        // findFile() would hide this failure behind an empty string, and the directory is also
        // needed for the message below.
        if (!currentDirectory(directory)) {
            throw LinuxSetupError("Error getting current directory");
        }
        configFile = KRO_Environment::findFile("UserConfig.txt");
        if (configFile.empty()) {
            throw LinuxSetupError("User configuration file not found\nTried " + directory +
                                  "/UserConfig.txt (no argument names a readable .txt file)");
        }
    } else if (!isReadableRegularFile(configFile)) {
        // Reached only when the file was readable during the argument scan and no longer is.
        throw LinuxSetupError("User configuration file not found\nTried " + configFile);
    }
    readConfiguration(configFile, acmOverride, sampleCase);
}

void LinuxSetup::readConfiguration(const std::string &configFile, const std::string &acmOverride,
                                   const std::string &sampleCase) {
    // The unique_ptr frees the new environment if the configuration is refused and the function
    // throws.
    std::unique_ptr<KRO_Environment> env(new KRO_Environment(configFile));
    if (!env->getConfigResult()) {
        // The first line is the one callers have always matched; the second says why.
        const std::string problem = env->getConfigProblem();
        throw LinuxSetupError("User configuration file is not correctly formatted." +
                              (problem.empty() ? std::string() : "\n" + problem + " (" + configFile + ")"));
    }

    if (!acmOverride.empty()) {
        say("Set ACM device:" + acmOverride + "\n");
        env->setDeviceAcm(acmOverride);
    }
    if (!sampleCase.empty()) {
        say("Set sample case:" + sampleCase + "\n");
        env->setSampleCase(sampleCase);
    }
    // The old environment is replaced only after the new one has been accepted, so a failed
    // reading leaves the previous one in place.
    delete environment;
    environment = env.release();
}

bool LinuxSetup::initVehicle() {
    // The environment is also null after a Vehicle failed to start, because the end of this method
    // deletes it; setupEnvironment() must then run again before another attempt.
    if (environment == nullptr) {
        return false;
    }
    if (!initLinker()) {
        ULKA_ERROR("Failed to initialize Linker");
        return false;
    }
    // The device string is a temporary that lives until the end of this condition, so the pointer
    // is good only during the call.
    if (!addFCUartChannel(environment->getDevice().c_str(), environment->getBaudrate())) {
        ULKA_ERROR("Failed to initialize Linker channel");
        const char *why = nullptr;
        if (uartFailure(why)) {
            ULKA_ERROR("%s", why);
        }
        return false;
    }
    // Unlike the flight-controller channel, a failed ACM channel is logged and the start-up
    // carries on without it.
    if (!addUSBACMChannel(environment->getDeviceAcm().c_str(), environment->getACMDefaultBaudrate())) {
        ULKA_ERROR("Failed to initialize ACM Linker channel!");
        if (environment->getDeviceAcm().empty()) {
            ULKA_ERROR("No USB ACM device is configured: set acm_port in the configuration file or give --usb-port.");
        } else if (const char *why = nullptr; uartFailure(why)) {
            ULKA_ERROR("%s", why);
        }
    }

    registerVehicleModules();
    vehicle = new (std::nothrow) Vehicle(linker);
    if (vehicle == nullptr) {
        // The nothrow form of new returns null when the object's own memory cannot be had; this
        // branch then falls through to the common cleanup.
        ULKA_ERROR("Failed to allocate memory for Vehicle!");
    } else if (vehicle->functionalSetUp() == 0) {
        if (!vehicle->isKX09()) {
            vehicle->setUSBFlightOn(true);
        }
        return true;
    }

    // Both failures of the Vehicle arrive here, and deleting null is harmless. Pointers taken
    // earlier from getEnvironment() become invalid.
    delete vehicle;
    vehicle = nullptr;
    delete environment;
    environment = nullptr;
    return false;
}

}  // namespace ULKA
}  // namespace KRO
