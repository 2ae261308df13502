// The base of the host's start-up object: owns the Linker and the Vehicle pointers and opens the
// flight-controller and USB ACM serial channels.
#ifndef ULKA_SETUP_H
#define ULKA_SETUP_H

#include <cstdint>

#include "link/linker.h"

namespace KRO {
namespace ULKA {

class Vehicle;

class Setup {
public:
    explicit Setup(bool enableAdvancedSensing = false);
    // Releases neither the Linker nor the Vehicle: both live until the process ends.
    virtual ~Setup();

    virtual bool initVehicle();
    virtual void setupEnvironment();

    // Creates the Linker with sender id 42 and starts the link core.
    bool initLinker();
    bool addFCUartChannel(const char *device, uint32_t baudRate);
    bool addUSBACMChannel(const char *device, uint32_t baudRate);

    Vehicle *vehicle;
    Linker *linker;
    bool useAdvancedSensing;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SETUP_H
