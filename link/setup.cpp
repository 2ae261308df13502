/*
 * Provides the base start-up steps: initLinker creates and initialises the Linker, and the channel
 * methods then open serial channels on it. Both return false while there is no Linker, so
 * initLinker comes first.
 */
#include "link/setup.h"

#include <new>

#include "link/log.h"

namespace KRO {
namespace ULKA {

Setup::Setup(bool enableAdvancedSensing)
    : vehicle(nullptr), linker(nullptr), useAdvancedSensing(enableAdvancedSensing) {}

Setup::~Setup() {}

// Does nothing and reports success, so a derived class overrides it only if needed.
bool Setup::initVehicle() { return true; }

void Setup::setupEnvironment() {}

bool Setup::initLinker() {
    // With nothrow a failed allocation gives null, which the test below relies on.
    linker = new (std::nothrow) Linker(ULKA_COMMAND_PC_DEVICE_ID);
    if (linker == nullptr) {
        ULKA_ERROR("Failed to allocate memory for Linker!");
        return false;
    }
    if (!linker->init()) {
        ULKA_ERROR("Failed to initialize Linker!");
        return false;
    }
    return true;
}

bool Setup::addFCUartChannel(const char *device, uint32_t baudRate) {
    if (linker == nullptr) {
        return false;
    }
    return linker->addUartChannel(device, baudRate, FC_UART_CHANNEL_ID);
}

bool Setup::addUSBACMChannel(const char *device, uint32_t baudRate) {
    if (linker == nullptr) {
        return false;
    }
    return linker->addUartChannel(device, baudRate, USB_ACM_CHANNEL_ID);
}

}  // namespace ULKA
}  // namespace KRO
